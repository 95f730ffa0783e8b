/*
 * Forwards calls to a capture card library: loading names the library and takes a reference, and
 * each wrapper hands this holder and its arguments to its own entry point object.
 */
#include "sources/PvPropertyDll.h"

#include "sources/CardLibraryEntryPoints.h"

bool CPvPropertyDll::Load()
{
    SetName("PVPROP143N.DLL");
    return AddRef();
}

void CPvPropertyDll::Release()
{
    CDllHolder::Release();
    if (!IsLoaded()) {
        // Function addresses die with the library, so they are dropped once the last reference
        // unloads it; while other references remain, the bindings stay.
        for (LazyEntryPoint* entry : {&m_initProperty, &m_unInitProperty, &m_setVideoSource,
                 &m_selectVideoSwitch, &m_setWdt})
            entry->Forget();
    }
}

uint8_t CPvPropertyDll::InitProperty()
{
    return m_initProperty.Call<PvInitPropertyFn>(*this);
}

uint8_t CPvPropertyDll::UnInitProperty()
{
    return m_unInitProperty.Call<PvUnInitPropertyFn>(*this);
}

uint8_t CPvPropertyDll::SetVideoSource(int channel, int source)
{
    return m_setVideoSource.Call<PvSetVideoSourceFn>(*this, channel, source);
}

uint8_t CPvPropertyDll::SelectVideoSwitch(int channel, int videoSwitch)
{
    return m_selectVideoSwitch.Call<PvSelectVideoSwitchFn>(*this, channel, videoSwitch);
}

uint8_t CPvPropertyDll::SetWDT(int channel, int mode)
{
    return m_setWdt.Call<PvSetWDTFn>(*this, channel, mode);
}
