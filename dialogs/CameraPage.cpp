/*
 * Builds the controls that camera pages share, owned by the page, and reaches the camera's key
 * through the sheet. Row leaves its layout for the caller to place.
 */
#include "dialogs/CameraPage.h"

#include "dialogs/CCameraProps.h"
#include "dialogs/EditParsing.h"
#include "dialogs/NumberEdits.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QRegularExpressionValidator>
#include <QToolButton>

#include <algorithm>

using zk::pages::Named;

CCameraProps* CCameraPage::Props() const
{
    // The cast is unchecked, so a page derived from this class must sit on a CCameraProps sheet
    // before Props or CameraSubkeyPath is used.
    return static_cast<CCameraProps*>(Sheet());
}

QString CCameraPage::CameraSubkeyPath(QStringView subkey) const
{
    QString path = QStringLiteral("Cameras\\") + Props()->Request().keyName;
    if (!subkey.isEmpty())
        path += u'\\' + subkey.toString();
    return path;
}

QLineEdit* CCameraPage::NumberEdit(
    int id, int spinId, int min, int max, int width, Typing typing, CSpinButton*& spin)
{
    auto* edit = Named(new QLineEdit(this), id);
    // Limits the characters only: an empty text or a number outside min and max can still be
    // typed.
    if (typing == Typing::DigitsOnly)
        edit->setValidator(
            new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]*")), edit));
    edit->setMaximumWidth(width);
    spin = Named(new CSpinButton(
                     [edit, min, max](int delta) {
                         // The step starts from the current text and is then clamped. With limits
                         // 1 and 200, "abc" stepped up gives 2, and 250 stepped up gives 200.
                         const int value = ParseInteger(edit->text()).value_or(min);
                         edit->setText(QString::number(std::clamp(value + delta, min, max)));
                     },
                     this),
        spinId);
    spin->Up()->setFocusPolicy(Qt::NoFocus);
    spin->Down()->setFocusPolicy(Qt::NoFocus);
    return edit;
}

QCheckBox* CCameraPage::Check(int id, const char* text)
{
    return Named(new QCheckBox(QString::fromUtf8(text), this), id);
}

QLabel* CCameraPage::Label(const char* text)
{
    return new QLabel(QString::fromUtf8(text), this);
}

QHBoxLayout* CCameraPage::Row(std::initializer_list<QWidget*> widgets)
{
    auto* line = new QHBoxLayout;
    for (QWidget* widget : widgets)
        line->addWidget(widget);
    line->addStretch(1);
    return line;
}
