#include "camera/FGCB.h"

#include "camera/CameraWnd.h"

struct FrameRingStorage { };

QImage FrameView::ToImage() const { return {}; }

FGCB::FGCB(zk::Clock* clock)
    : m_pClock(clock)
{
}

FGCB::~FGCB() = default;

long FGCB::BufferCB(double, uint8_t*, long) { return 0; }
bool FGCB::Reset() { m_bStop = true; return true; }
bool FGCB::Reset(int, int, uint32_t, int) { return false; }
FrameView FGCB::NextWriteSlot() { return {}; }
void FGCB::CommitPulledFrame(FrameView&) { }
bool FGCB::CreateScaler(int) { return false; }
void FGCB::PutDecodedPicture(const AVFrame*) { }
bool FGCB::ReadFrame(FrameView*, bool) { return false; }
bool FGCB::PeekLastRead(FrameView*) { return false; }
void FGCB::RewindPreTrigger() { }
QImage FGCB::GrabBitmap() { return {}; }
QImage FGCB::RequestSnapshot() { return {}; }
bool FGCB::TakeHistoryFlag() { return false; }
bool FGCB::GetHistoryEntry(int, const uint8_t**, uint32_t*, QString*, double*) const { return false; }
zk::HRESULT FGCB::WriteHistoryAvi(const QString&) const { return zk::E_FAIL; }
uint64_t FGCB::StreamStartMs() const { return 0; }
int FGCB::RingSize() const { return 0; }
int FGCB::ExtraSlots() const { return 0; }
uint32_t FGCB::Interval() const { return 0; }
int FGCB::Width() const { return 0; }
int FGCB::Height() const { return 0; }
zk::BITMAPINFOHEADER FGCB::Format() const { return {}; }
uint32_t FGCB::Frames() const { return 0; }
int32_t FGCB::Dropped() const { return 0; }
uint64_t FGCB::Bytes() const { return 0; }
int64_t FGCB::ReadCount() const { return 0; }
int64_t FGCB::WriteCount() const { return 0; }
bool FGCB::Warned() const { return false; }

long CChannelGrabberCB::BufferCB(double, uint8_t*, long) { return 0; }
