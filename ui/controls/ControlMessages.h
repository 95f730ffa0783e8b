#pragma once
// How the program's own controls talk to the windows around them.
//
// - A control "fires" by calling ICommandTarget::OnCommand on its parent widget
//   (the control's command id and the control itself), as a child sends
//   WM_COMMAND to its parent. A parent that is no ICommandTarget ignores it.
// - A control under the mouse reports its prompt string id to the one prompt
//   sink of the program (the main window, CMainFrame::SetPrompt); leaving the
//   last hovered control reports the idle prompt 58507.
// - Scroll and click notifications are Qt signals carrying the Windows codes
//   below (SB_*, NM_CLICK).
//
// Threading: GUI thread only.

#include <cstdint>

class QWidget;

// Receiver of the commands of its child controls.
class ICommandTarget {
public:
    virtual ~ICommandTarget() = default;

    // A child control fired command `id`; `control` is the control that sent it
    // (for a scroll bar's zoom buttons: the scroll bar). Returns whether the
    // command was handled.
    virtual bool OnCommand(unsigned id, QWidget* control) = 0;
};

// Receiver of hover prompts: shows the text of string `id` as the prompt.
class IPromptSink {
public:
    virtual ~IPromptSink() = default;

    virtual void SetPrompt(unsigned id) = 0;
};

namespace zk {

// The idle prompt "Click the 'i' icon for help".
inline constexpr unsigned kIdlePromptId = 58507;

// The program's prompt sink (the main window), or none. The main window
// registers itself when it is created and clears the registration when it is
// destroyed; tests register their own.
void SetPromptSink(IPromptSink* sink);
IPromptSink* PromptSink();

// Hands `id` to the prompt sink, if there is one (WM_SETMESSAGESTRING to the
// main window).
void SendMessageString(unsigned id);

// Sends command `id` from `control` to its parent widget when the parent is an
// ICommandTarget (WM_COMMAND). Returns whether the parent handled it.
bool SendCommandToParent(QWidget* control, unsigned id);

// Scroll codes of the scroll notifications (WM_VSCROLL / WM_HSCROLL).
inline constexpr int SB_LINEUP = 0;
inline constexpr int SB_LINELEFT = 0;
inline constexpr int SB_LINEDOWN = 1;
inline constexpr int SB_LINERIGHT = 1;
inline constexpr int SB_PAGEUP = 2;
inline constexpr int SB_PAGELEFT = 2;
inline constexpr int SB_PAGEDOWN = 3;
inline constexpr int SB_PAGERIGHT = 3;
inline constexpr int SB_THUMBPOSITION = 4;
inline constexpr int SB_THUMBTRACK = 5;
inline constexpr int SB_TOP = 6;
inline constexpr int SB_BOTTOM = 7;
inline constexpr int SB_ENDSCROLL = 8;

// Notification code of a click (WM_NOTIFY).
inline constexpr int NM_CLICK = -2;

// SCROLLINFO field mask bits.
inline constexpr uint32_t SIF_RANGE = 0x0001;
inline constexpr uint32_t SIF_PAGE = 0x0002;
inline constexpr uint32_t SIF_POS = 0x0004;
inline constexpr uint32_t SIF_DISABLENOSCROLL = 0x0008;
inline constexpr uint32_t SIF_TRACKPOS = 0x0010;
inline constexpr uint32_t SIF_ALL = SIF_RANGE | SIF_PAGE | SIF_POS | SIF_TRACKPOS;

// The scroll-bar parameter block, laid out as the Windows structure: callers
// set cbSize to sizeof(SCROLLINFO) (28), and a block of any other size is
// refused.
struct SCROLLINFO {
    uint32_t cbSize = 0;
    uint32_t fMask = 0;
    int32_t nMin = 0;
    int32_t nMax = 0;
    uint32_t nPage = 0;
    int32_t nPos = 0;
    int32_t nTrackPos = 0;
};
static_assert(sizeof(SCROLLINFO) == 28);

} // namespace zk
