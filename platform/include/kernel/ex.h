// Executive support: pool, rundown protection, fast mutexes.
#pragma once

#include <kernel/ex_pool.h>
#include <kernel/ex_sync.h>
