#pragma once
// CCameraPage: what the camera sheet's pages share: the sheet they sit on,
// the camera's registry key and the number edits with their spin buttons;
// and the small control helpers of the pages.
//
// Threading: GUI thread only.

#include "dialogs/CAppPropertyPage.h"

#include <QString>
#include <QStringView>

#include <initializer_list>

class CCameraProps;
class CSpinButton;
class QCheckBox;
class QHBoxLayout;
class QLabel;
class QLineEdit;

namespace zk::pages {

// A control's objectName: its decimal id.
inline QString Id(int id)
{
    return QString::number(id);
}

template <typename T> T* Named(T* widget, int id)
{
    widget->setObjectName(Id(id));
    return widget;
}

inline void SetEnabled(std::initializer_list<QWidget*> controls, bool on)
{
    for (QWidget* control : controls)
        control->setEnabled(on);
}

} // namespace zk::pages

class CCameraPage : public CAppPropertyPage {
public:
    using CAppPropertyPage::CAppPropertyPage;

protected:
    CCameraProps* Props() const;
    // "Cameras\<camera key>", then "\<subkey>" when one is given.
    QString CameraSubkeyPath(QStringView subkey = {}) const;

    enum class Typing { AnyText, DigitsOnly };
    // An edit for a whole number `width` wide with a spin button beside it
    // (named by `id` and `spinId`; the caller places both). The spin writes
    // its number into the edit, within [min, max]; a text that is no number
    // steps from `min`. The spin's arrows are clicked, not tabbed to.
    QLineEdit* NumberEdit(
        int id, int spinId, int min, int max, int width, Typing typing, CSpinButton*& spin);
    // A check box of the page named by `id`, and a plain text label.
    QCheckBox* Check(int id, const char* text);
    QLabel* Label(const char* text);
    // A row of `widgets` left to right, then a stretch.
    static QHBoxLayout* Row(std::initializer_list<QWidget*> widgets);
};
