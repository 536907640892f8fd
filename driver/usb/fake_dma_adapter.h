// The memory-only DMA adapter that the child device hands out through the standard bus
// interface: no bus-master hardware lies behind the child, so its buffers are ordinary
// nonpaged pool. One adapter serves every caller of every device.
#pragma once

#include <wdm.h>

constexpr ULONG CommonBufferTag = '11vQ';  // shown as "Qv11"
constexpr ULONG MapRegisterTag = '22vQ';   // shown as "Qv22": adapter-channel bases
constexpr USHORT FakeDmaAdapterVersion = 1;

// Buffers the adapter tracks at once; an allocation beyond them fails as one without memory.
constexpr ULONG MaxFakeDmaBuffers = 32;

// The GetDmaAdapter entry of the standard bus interface: the one adapter, whatever the
// description. *NumberOfMapRegisters receives the pages a transfer of the description's
// MaximumLength can span.
PDMA_ADAPTER GetDmaAdapter(PVOID Context, PDEVICE_DESCRIPTION DeviceDescriptor, PULONG NumberOfMapRegisters);
