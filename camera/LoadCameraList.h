#pragma once
// Fills the layout window's camera list from the "Cameras" key, sorts it and
// schedules the group rebuild (run by the layout window's creation).

class ILayoutWnd;

void LoadCameraList(ILayoutWnd& layout);
