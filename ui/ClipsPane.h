#pragma once
// CClipsPane: the clips list beside the live view. What the main window's
// close and layout use of it: the settings-changed flag with the values it
// saves, the folded flag, and whether its worker threads have stopped.

class CClipsPane {
public:
    // True once the pane's worker threads have ended (and been freed).
    bool ThreadsStopped() { return true; }

    bool m_bSettingsChanged = false;
    bool m_bMinimized = false;
    unsigned m_nSortFolder = 0;
    unsigned m_nStampHeight = 0;
};
