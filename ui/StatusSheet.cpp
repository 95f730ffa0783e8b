/*
 * Builds the tabbed status window, makes its three pages from the same sources, and tells the
 * Cameras and Connections pages when they become or stop being the current one. The tab widget's
 * currentChanged signal drives that hand-over, whether the user picks a tab or ShowPage sets the
 * index. A timer that runs once puts the window on top when the option is not 0.
 */
#include "ui/StatusSheet.h"

#include "app/RegistryHelpers.h"
#include "res/strings/StringTable.h"

#include <QTabWidget>
#include <QVBoxLayout>

namespace {

constexpr unsigned kCaption = 58581;

} // namespace

CStatusSheet::CStatusSheet(QWidget* owner, StatusSources sources)
    : QWidget(owner, Qt::Window)
    , m_sources(std::move(sources))
    , m_tabs(new QTabWidget(this))
    , m_timers([this](unsigned id) {
        if (id == kTopmostTimer)
            OnTopmostTimer();
    })
{
    setObjectName(QStringLiteral("CStatusSheet"));
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle(zk::LoadString(kCaption));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(6, 6, 6, 6);
    layout->addWidget(m_tabs);
    m_messages = new CStatusMessages(m_sources, m_tabs);
    m_cameras = new CStatusCameras(m_sources, m_tabs);
    m_connections = new CStatusConnections(m_sources, m_tabs);
    m_tabs->addTab(m_messages, QStringLiteral("Messages"));
    m_tabs->addTab(m_cameras, QStringLiteral("Cameras"));
    m_tabs->addTab(m_connections, QStringLiteral("Connections"));
    // Connected after the pages are added, so the change signal of the first addTab does not reach
    // OnPageChanged; m_activePage already starts as Messages.
    QObject::connect(
        m_tabs, &QTabWidget::currentChanged, this, [this](int index) { OnPageChanged(index); });
    resize(720, 420);
    if (GetRegDword(kRegistryRoot, QStringLiteral("Options"), QStringLiteral("alwaysontop"), 0)
        != 0)
        m_timers.SetTimer(kTopmostTimer, kTopmostMs);
}

CStatusSheet::~CStatusSheet()
{
    m_timers.KillTimer(kTopmostTimer);
}

void CStatusSheet::OnTopmostTimer()
{
    m_timers.KillTimer(kTopmostTimer);
    // Qt hides a widget when its window flags change, so the visibility is read first and restored
    // afterwards.
    const bool shown = isVisible();
    setWindowFlag(Qt::WindowStaysOnTopHint, true);
    if (shown)
        show();
}

void CStatusSheet::OnPageChanged(int index)
{
    // m_activePage still names the page being left. Going from Cameras (1) to Connections (2)
    // stops the first before it starts the second; Messages gets neither call.
    if (m_activePage == kCamerasPage)
        m_cameras->OnKillActive();
    else if (m_activePage == kConnectionsPage)
        m_connections->OnKillActive();
    m_activePage = index;
    if (index == kCamerasPage)
        m_cameras->OnSetActive();
    else if (index == kConnectionsPage)
        m_connections->OnSetActive();
}

void CStatusSheet::ShowPage(int page)
{
    m_lastPage = page;
    if (page >= 0 && page < m_tabs->count())
        m_tabs->setCurrentIndex(page);
    if (pageHook)
        pageHook(page);
}
