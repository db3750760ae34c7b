/*
 * Gives the fixed answers of a filter that works on one cell at a time, and stores the access
 * mode. A null output pointer yields E_POINTER before anything is written.
 */
#include "platform/bexhold/basic_filter.h"

#include "platform/com/variant.h"

HRESULT BasicFilter::GetSize(LONG* columns, LONG* rows) {
    if (!columns || !rows) return E_POINTER;
    *columns = *rows = 1;
    return S_OK;
}

HRESULT BasicFilter::GetCenterPosition(LONG* column, LONG* row) {
    if (!column || !row) return E_POINTER;
    *column = *row = 0;
    return S_OK;
}

HRESULT BasicFilter::GetSizeMax(ULARGE_INTEGER* size) {
    if (!size) return E_POINTER;
    size->QuadPart = 0;  // unknown: the stream grows as it is written
    return S_OK;
}

HRESULT BasicFilter::ConvertToSupportedObject(dalkMivolaVersion, VARIANT* object) {
    if (!object) return E_POINTER;
    VariantInit(object);
    return S_OK;
}

HRESULT BasicFilter::get_Access(dalkFilterAccessType* access) {
    if (!access) return E_POINTER;
    *access = m_access;
    return S_OK;
}

HRESULT BasicFilter::put_Access(dalkFilterAccessType access) {
    // A value other than these two modes is refused, and the mode set earlier stays in force.
    if (access != dalkFilterAccessRead && access != dalkFilterAccessReadWrite) return E_INVALIDARG;
    m_access = access;
    return S_OK;
}
