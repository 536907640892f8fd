// Group 1 of the control request: the driver's identity, channel counts and version, and the
// reserved codes that clients may send and that change nothing.
#include "control_requests.h"

namespace {

constexpr ULONG IdentifyMajor = 1;  // the only pair clients accept as this driver
constexpr ULONG IdentifyMinor = 0;
constexpr ULONG VersionMajor = 1;
constexpr ULONG VersionMinor = 2;
constexpr ULONG DeviceChannels = 2;  // inputs and outputs alike

constexpr ULONG Reserved11ReplyOffset = 0x40;
constexpr ULONG Reserved14ReplyOffset = 0x20;

}  // namespace

NTSTATUS ControlGroupGeneral(AudioDevice* device, DeviceRequest* request,
                             KPROCESSOR_MODE requestorMode) {
    UNREFERENCED_PARAMETER(device);
    UNREFERENCED_PARAMETER(requestorMode);
    using namespace DeviceRequestCode;
    switch (request->Code) {
    case GeneralIdentify:
        request->Major = IdentifyMajor;
        request->Minor = IdentifyMinor;
        return STATUS_SUCCESS;
    case GeneralGetChannelCounts:
        request->InputChannels = DeviceChannels;
        request->OutputChannels = DeviceChannels;
        return STATUS_SUCCESS;
    case GeneralGetDriverVersion:
        request->Major = VersionMajor;
        request->Minor = VersionMinor;
        return STATUS_SUCCESS;
    // Unloading a driver needs a privilege that opening the interface does not give; no
    // client sends it, so it changes nothing.
    case GeneralUnloadService:
        return STATUS_SUCCESS;
    case GeneralReserved11:
        DeviceRequestSetUlong<Reserved11ReplyOffset>(*request, 0);
        return STATUS_SUCCESS;
    case GeneralReserved14:
        DeviceRequestSetUlong<Reserved14ReplyOffset>(*request, 0);
        return STATUS_SUCCESS;
    case GeneralReserved4:
    case GeneralReserved5:
    case GeneralReserved10:
    case GeneralReserved12:
    case GeneralReserved13:
        return STATUS_SUCCESS;
    default:
        return STATUS_INVALID_PARAMETER;
    }
}
