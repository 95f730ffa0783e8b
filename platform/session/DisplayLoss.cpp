/*
 * Sits in Qt's message handler chain and uses logged messages as the occasion to test the X
 * connection. The static handler finds its object through g_watch, passes the message on, and then
 * calls the stored callback at most once per watch.
 */
#include "platform/session/DisplayLoss.h"

#include <QGuiApplication>
#include <QThread>

#include <cstdio>

#include <xcb/xcb.h>

namespace zk {
namespace {

DisplayLossWatch* g_watch = nullptr;

} // namespace

DisplayLossWatch::DisplayLossWatch(std::function<void()> lost)
    : m_lost(std::move(lost))
{
    g_watch = this;
    m_previous = qInstallMessageHandler(&DisplayLossWatch::Handle);
}

DisplayLossWatch::~DisplayLossWatch()
{
    // Puts the earlier handler back before g_watch is cleared; a null one restores Qt's default.
    qInstallMessageHandler(m_previous);
    g_watch = nullptr;
}

bool DisplayLossWatch::DisplayBroken()
{
    auto* gui = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
    if (!gui)
        return false;
    auto* x11 = gui->nativeInterface<QNativeInterface::QX11Application>();
    return x11 && x11->connection() && xcb_connection_has_error(x11->connection()) != 0;
}

void DisplayLossWatch::Handle(
    QtMsgType type, const QMessageLogContext& context, const QString& text)
{
    DisplayLossWatch* watch = g_watch;
    if (watch && watch->m_previous)
        watch->m_previous(type, context, text);
    else
        fprintf(stderr, "%s\n", qPrintable(qFormatLogMessage(type, context, text)));
    QCoreApplication* app = QCoreApplication::instance();
    // Messages from other threads are forwarded but stop here, which keeps the callback on the
    // application's thread.
    if (!watch || watch->m_fired || !app || QThread::currentThread() != app->thread()
        || !DisplayBroken())
        return;
    // Messages logged while the program ends come back here: once only.
    watch->m_fired = true;
    if (watch->m_lost)
        watch->m_lost();
}

} // namespace zk
