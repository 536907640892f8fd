// The I/O manager: driver and device objects, IRPs, remove locks, device interfaces.
#pragma once

#include <kernel/io_ioctl.h>
#include <kernel/io_pnp.h>
#include <kernel/io_irp.h>
#include <kernel/io_device.h>
#include <kernel/io_remove_lock.h>
#include <kernel/io_interface.h>
#include <kernel/io_dma.h>
