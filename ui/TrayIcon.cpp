/*
 * Puts the TrayIcon interface on top of QSystemTrayIcon and turns its activation signal into left
 * and right clicks.
 */
#include "ui/TrayIcon.h"

#include <QSystemTrayIcon>

namespace {

class SystemTrayIcon final : public TrayIcon {
public:
    SystemTrayIcon()
    {
        QObject::connect(
            &m_icon, &QSystemTrayIcon::activated, [this](QSystemTrayIcon::ActivationReason reason) {
                // onClick is looked up at each activation, so the window may set it after the icon
                // is made; while it is empty, clicks are dropped.
                if (!onClick)
                    return;
                // Double and middle clicks match neither branch and are ignored.
                if (reason == QSystemTrayIcon::Trigger)
                    onClick(Click::Left);
                else if (reason == QSystemTrayIcon::Context)
                    onClick(Click::Right);
            });
    }
    bool Add(const QIcon& icon, const QString& tip) override
    {
        if (!QSystemTrayIcon::isSystemTrayAvailable())
            return false;
        m_icon.setIcon(icon);
        m_icon.setToolTip(tip);
        m_icon.show();
        return true;
    }
    void SetIcon(const QIcon& icon) override { m_icon.setIcon(icon); }
    void Remove() override { m_icon.hide(); }

private:
    QSystemTrayIcon m_icon;
};

} // namespace

std::unique_ptr<TrayIcon> CreateSystemTrayIcon()
{
    return std::make_unique<SystemTrayIcon>();
}
