#pragma once
// The objects a camera owns whose work belongs to other parts of the engine:
// declared here with the members the camera's lifecycle uses, filled in by
// the frame ring, audio queue, motion detector, clip writer, audio source and
// network connection code.

#include "app/WaveFormat.h"
#include "camera/AGCB.h"
#include "camera/FGCB.h"
#include "camera/MotionDetector.h"
#include "platform/errors/Errors.h"

#include <QPainter>
#include <QRect>

#include <atomic>
#include <cstdint>
#include <mutex>

class CCameraWnd;
class COverlayItem;

// The crossbar chain in front of a local capture device.
#include "sources/CrossbarRouting.h"
// The camera control of a local device (PTZ protocol -1).
#include "sources/CameraControl.h"

// The clip writer.
#include "recording/MovieFile.h"

// Draws one overlay item into a frame.
#include "camera/OverlayRenderer.h"

// Local audio capture.
#include "camera/AudioSource.h"

// The video and audio network connection threads.
#include "sources/AServer.h"
#include "sources/XServer.h"

// Live audio playback.
#include "camera/LiveAudio.h"

// The webcast writer.
struct WebcastState {
    bool running = false;
};

// The capture graph's media control (DirectShow's IMediaControl).
class IMediaControl {
public:
    virtual ~IMediaControl() = default;
    virtual long Pause() = 0;
    virtual long Run() = 0;
};
