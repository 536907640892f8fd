// The kernel's driver interface. Each area of the kernel has a header of its own below kernel/.
#pragma once

#include <ntdef.h>

#include <kernel/dbg.h>
#include <kernel/rtl.h>
#include <kernel/ke.h>
#include <kernel/ex.h>
#include <kernel/ob.h>
#include <kernel/ps.h>
#include <kernel/mm.h>
#include <kernel/seh.h>
#include <kernel/io.h>
#include <kernel/po.h>
#include <kernel/zw.h>
