// Device I/O control codes for programs: the same definitions as the kernel's.
#pragma once

#include <kernel/io_ioctl.h>
