#include "ui/StatusSheet.h"

#include "res/strings/StringTable.h"

CStatusSheet::CStatusSheet(QWidget* owner)
    : QWidget(owner, Qt::Window)
{
    setObjectName(QStringLiteral("CStatusSheet"));
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle(zk::LoadString(58489).section(u'\n', 0, 0));
    resize(560, 400);
}
