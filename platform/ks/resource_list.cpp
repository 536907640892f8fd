// The resource list a start routine receives. The machine's buses assign no hardware
// resources, so the lists are handed through and hold no entries.
#include "ks_internal.h"

namespace sim::ks::internal {
namespace {

class ResourceList final : public IResourceList, public RefCounted {
public:
    ResourceList(PCM_RESOURCE_LIST translated, PCM_RESOURCE_LIST untranslated)
        : translated_(translated), untranslated_(untranslated) {}

    STDMETHODIMP QueryInterface(REFIID id, PVOID* out) override {
        *out = nullptr;
        if (id != IID_IUnknown && id != IID_IResourceList) return STATUS_INVALID_PARAMETER;
        *out = static_cast<IResourceList*>(this);
        AddRefImpl();
        return STATUS_SUCCESS;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return AddRefImpl(); }
    STDMETHODIMP_(ULONG) Release() override { return ReleaseImpl(); }

    STDMETHODIMP_(ULONG) NumberOfEntries() override { return 0; }
    STDMETHODIMP_(ULONG) NumberOfEntriesOfType(CM_RESOURCE_TYPE) override { return 0; }
    STDMETHODIMP_(PCM_PARTIAL_RESOURCE_DESCRIPTOR) FindTranslatedEntry(CM_RESOURCE_TYPE, ULONG) override { return nullptr; }
    STDMETHODIMP_(PCM_PARTIAL_RESOURCE_DESCRIPTOR) FindUntranslatedEntry(CM_RESOURCE_TYPE, ULONG) override { return nullptr; }
    STDMETHODIMP AddEntry(PCM_PARTIAL_RESOURCE_DESCRIPTOR, PCM_PARTIAL_RESOURCE_DESCRIPTOR) override { return STATUS_NOT_IMPLEMENTED; }
    STDMETHODIMP AddEntryFromParent(IResourceList*, CM_RESOURCE_TYPE, ULONG) override { return STATUS_NOT_IMPLEMENTED; }
    STDMETHODIMP_(PCM_RESOURCE_LIST) TranslatedList() override { return translated_; }
    STDMETHODIMP_(PCM_RESOURCE_LIST) UntranslatedList() override { return untranslated_; }

private:
    PCM_RESOURCE_LIST translated_;
    PCM_RESOURCE_LIST untranslated_;
};

}  // namespace

NTSTATUS NewResourceList(PRESOURCELIST* out, PCM_RESOURCE_LIST translated, PCM_RESOURCE_LIST untranslated) {
    auto* list = new ResourceList(translated, untranslated);
    *out = list;
    return list ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
}

}  // namespace sim::ks::internal
