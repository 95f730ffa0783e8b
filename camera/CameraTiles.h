#pragma once
// A camera's places in the web composites: its tile in group 0 and in its own
// group, the own group, and the scalers its thread draws those tiles with.
//
// Threading: the indexes and the group pointer are written by the group
// rebuild on the GUI thread while it holds the layout's drawing lock
// exclusively, and read by the camera thread while it holds it shared. The
// scalers belong to the camera thread.

#include "platform/media/TileScaler.h"

class CCameraGroup;

struct CameraTiles {
    int index0 = -1;
    int ownIndex = -1;
    CCameraGroup* ownGroup = nullptr;
    zk::TileScaler scaler0;
    zk::TileScaler scalerOwn;
};
