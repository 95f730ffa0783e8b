#pragma once
// Overlay lists for the cases that check overlays end to end: the default
// text item plus a picture item showing a plain green image.

#include "camera/OverlayRecord.h"

#include <gtest/gtest.h>

#include <QColor>
#include <QImage>
#include <QRect>
#include <QSize>
#include <QString>

#include <memory>

namespace zk::test {

// Writes a green image of `pictureSize` to `picturePath` and appends to
// `items` the default text item of a `frameSize` frame and a picture item
// drawing that image over `place` (left, top, right and bottom as stored).
inline testing::AssertionResult AddTextAndGreenPicture(QSize frameSize, const QString& picturePath,
    QSize pictureSize, const QRect& place, OverlayList& items)
{
    QImage picture(pictureSize, QImage::Format_RGB32);
    picture.fill(QColor(0, 255, 0));
    if (!picture.save(picturePath))
        return testing::AssertionFailure() << "cannot write " << picturePath.toStdString();
    items.push_back(MakeDefaultOverlayItem(frameSize));
    auto pictureItem = std::make_unique<COverlayItem>();
    pictureItem->m_text = picturePath;
    pictureItem->m_left = place.left();
    pictureItem->m_top = place.top();
    pictureItem->m_right = place.right();
    pictureItem->m_bottom = place.bottom();
    if (!pictureItem->LoadPicture())
        return testing::AssertionFailure() << "cannot load " << picturePath.toStdString();
    items.push_back(std::move(pictureItem));
    return testing::AssertionSuccess();
}

} // namespace zk::test
