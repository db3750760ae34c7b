// The persistence interfaces of COM: an object that saves itself into a stream answers
// IPersistStream, and IPersist names the class that loads it back.
#pragma once

#include "platform/com/stream.h"

DALK_INTERFACE_(IPersist, IUnknown, "{0000010C-0000-0000-C000-000000000046}") {
    virtual HRESULT GetClassID(CLSID* clsid) = 0;
};

DALK_INTERFACE_(IPersistStream, IPersist, "{00000109-0000-0000-C000-000000000046}") {
    virtual HRESULT IsDirty() = 0;  // S_OK when changed since the last save, else S_FALSE
    virtual HRESULT Load(IStream* stream) = 0;
    virtual HRESULT Save(IStream* stream, BOOL clearDirty) = 0;
    virtual HRESULT GetSizeMax(ULARGE_INTEGER* size) = 0;
};
