#pragma once
// Helpers of the options page tests for the mail and FTP servers and clip
// storage: controls by id, pictures, a modal dialog driven while it runs and
// the order in which a key's values were written.

#include "app/RegistryHelpers.h"
#include "platform/registry/Registry.h"
#include "tests/dialogs/SheetTestSupport.h"
#include "tests/support/TestPaths.h"

#include <QApplication>
#include <QDir>
#include <QFocusEvent>
#include <QLineEdit>
#include <QStringList>
#include <QWidget>

#include <gtest/gtest.h>

#include <functional>

namespace zk::test {

template <typename T> T* Child(QWidget* parent, int id)
{
    T* child = parent->findChild<T*>(QString::number(id));
    EXPECT_NE(child, nullptr) << id;
    return child;
}

// Not under ThreadSanitizer: Qt converts a picture of this size on its own
// thread pool, synchronised by locks the runtime does not see; the ASan run
// saves them.
inline void SaveShot(QWidget* widget, const QString& name)
{
#if defined(__SANITIZE_THREAD__)
    (void)widget;
    (void)name;
    return;
#endif
    const QString folder = BuildPath(QStringLiteral("test-output"));
    QDir().mkpath(folder);
    widget->grab().save(folder + u'/' + name + QStringLiteral(".png"));
}

// Sets the text and lets the edit lose the focus.
inline void TypeInto(QLineEdit* edit, const QString& text)
{
    edit->setText(text);
    QFocusEvent out(QEvent::FocusOut, Qt::TabFocusReason);
    QApplication::sendEvent(edit, &out);
}

// Runs `act` on the dialog of type D once it runs modally, then `trigger`
// (which opens it); false when no such dialog ran. A dialog still open after
// `act` is rejected.
template <typename D>
bool WithModal(const std::function<void(D&)>& act, const std::function<void()>& trigger)
{
    bool ran = false;
    WhenModal([&] {
        auto* dialog = dynamic_cast<D*>(QApplication::activeModalWidget());
        if (!dialog)
            return;
        ran = true;
        act(*dialog);
        if (dialog->isVisible())
            dialog->reject();
    });
    trigger();
    return ran;
}

// The value names of `key` in the order they were first written.
inline QStringList ValueOrder(const QString& key)
{
    UniqueHKEY handle(OpenAppSubKey(kRegistryRoot, key, KeyOpen::ExistingOnly));
    QStringList order;
    if (!handle)
        return order;
    QString name;
    for (DWORD i = 0;
         RegEnumValue(handle.get(), i, &name, nullptr, nullptr, nullptr) == ERROR_SUCCESS; ++i)
        order << name;
    return order;
}

inline QStringList Names(std::initializer_list<const char*> names)
{
    QStringList list;
    for (const char* name : names)
        list << QString::fromLatin1(name);
    return list;
}

} // namespace zk::test
