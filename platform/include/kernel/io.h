// Filled in by its owner.
#pragma once
#include <kernel/ke.h>
