/*
 * Passes 32-bit frames to a CVideoWindow by way of a DisplaySurface. Create makes both, and
 * SignalFrame then writes into the surface without touching the window. The atomic m_stopping
 * joins the two threads: SignalFrame drops its frame until Create has succeeded and again after
 * ReleaseGraph.
 */
#include "ui/BitmapRendererWnd.h"

#include <cstdlib>

using namespace zk;

CBitmapRendererWnd::~CBitmapRendererWnd()
{
    ReleaseGraph();
}

HRESULT CBitmapRendererWnd::Create(
    QWidget* parent, const QRect& rect, const BITMAPINFOHEADER& format)
{
    ReleaseGraph();
    m_window.reset();
    const int64_t width = format.biWidth;
    // Widened to 64 bits first, because the absolute value of the lowest 32-bit height does not
    // fit in 32 bits; here it becomes 2147483648 and fails the size test.
    const int64_t height = std::llabs(int64_t(format.biHeight));
    if (format.biBitCount != 32 || format.biCompression != BI_RGB || width <= 0 || height <= 0
        || width > DisplaySurface::kMaxSide || height > DisplaySurface::kMaxSide)
        return E_INVALIDARG;
    auto surface = std::make_shared<DisplaySurface>(QSize(int(width), int(height)));
    if (!surface->IsValid())
        return E_OUTOFMEMORY;
    surface->Fill(0);
    m_surface = std::move(surface);
    m_format = format;
    m_videoRect = QRect(0, 0, int(width), int(height));
    m_window = std::make_unique<CVideoWindow>(parent, QStringLiteral("BitmapRenderer"), m_surface);
    m_window->setGeometry(rect);
    m_window->show();
    // Cleared last: SignalFrame uses the surface, the format and the size with no check of its
    // own.
    m_stopping = false;
    return S_OK;
}

void CBitmapRendererWnd::SignalFrame(const uint8_t* frame)
{
    if (m_stopping.load() || !frame)
        return;
    const QSize size = m_videoRect.size();
    const int stride = size.width() * 4;
    if (m_format.biHeight < 0)
        m_surface->WriteTopDown(frame, stride, size);
    else
        m_surface->Write(frame, stride, size);
}

void CBitmapRendererWnd::UpdateVideoPosition(const QRect& rect)
{
    if (!m_window)
        return;
    m_window->setGeometry(rect);
    m_window->update();
}

void CBitmapRendererWnd::SetSourceRect(const QRect& rect)
{
    if (m_window)
        m_window->SetSourceRect(rect);
}

void CBitmapRendererWnd::ReleaseGraph()
{
    m_stopping = true;
}
