/*
 * LoadCameraList returns at once and leaves the layout window untouched.
 */
#include "camera/LoadCameraList.h"

#include "app/MainFrameAccess.h"

void LoadCameraList(ILayoutWnd&)
{
}
