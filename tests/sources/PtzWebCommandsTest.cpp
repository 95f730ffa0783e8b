// The web-command PTZ protocols: every protocol's requests, stop texts and
// delays against a table written out from the cameras' command sets, the
// helpers, the edge cases, and every protocol on the wire at the scripted
// HTTP camera with credentials that need encoding.
#include "sources/PtzWebCommands.h"

#include "app/HttpClient.h"
#include "sources/ConnectionPlan.h"
#include "sources/PtzCommand.h"
#include "tests/peers/HttpScriptServer.h"
#include "tests/sources/PtzTestSupport.h"
#include "tests/support/TempDataRoot.h"

#include <gtest/gtest.h>

#include <QDirIterator>
#include <QFile>
#include <QLocale>
#include <QTemporaryDir>

#include <array>
#include <clocale>
#include <limits>
#include <optional>
#include <random>

using namespace zk::test;

namespace {

// The commands of a table row, in its column order.
constexpr std::array<int, 9> kColumns = {ptz::kPanLeft, ptz::kPanRight, ptz::kTiltUp,
    ptz::kTiltDown, ptz::kMove, ptz::kZoomIn, ptz::kZoomOut, ptz::kZoom, ptz::kPreset};

// Each request is "path", or "path\nbody" for a POST, or "" for nothing;
// "{U}" and "{P}" stand for the encoded user and password, "*" for a number
// drawn at random or counted. The stop text is the one a pan left leaves on
// a fresh camera; the delay is the pan left's. Pad (50, 50), frame 640x480,
// preset "3".
struct Row {
    // Protocol numbers that share one command set. Every test over the table runs the whole row
    // once for each id, so {2, 53} is checked as two protocols that must build the same text.
    std::vector<int> ids;
    // Held in the order of kColumns: entry i is compared with what command kColumns[i] builds.
    // Inserting or reordering a column there means moving the entries of every row here.
    std::array<const char*, 9> requests;
    // Compared for equality once the credentials are filled in, so a "*" has no special meaning
    // here, unlike in the requests.
    const char* stop;
    // In milliseconds. It is the value the builder leaves in the request's delayMs, which is how
    // long the automatic stop waits after a pan left.
    uint32_t delay;
};

// The tail that 7's directional, zoom and preset requests share. The move to a point does without
// it, because it carries its own width, height and Language parameter and is written out in the
// row.
#define S7                                                                                         \
    "&Resolution=640x480&Quality=Clarity&Mode=MPEG-4&RPeriod=0&Size=STD&PresetOperation=Move&"     \
    "Language=0"
// The command code appears twice, in the query and again in the XML body after the "\n", and both
// have to agree. The argument must be a string literal, since the pieces are joined by literal
// concatenation.
#define M71(c)                                                                                     \
    "/webs/btnSetting?flag=2000&paramchannel=0&paramcmd=" c                                        \
    "&paramctrl=10000\n<Message><flag>2000</flag><paramchannel>0</paramchannel><paramcmd>" c       \
    "</paramcmd><paramctrl>10000</paramctrl></Message>"
// Only f_mvaction varies between 17's moves; the other form fields are sent with fixed values. Its
// zoom commands get the bare path and its preset goes to another path, so those are spelled out in
// the row.
#define F17(a)                                                                                     \
    "/goform/ptact\nf_mvaction=" a "&f_ptHstep=-1&f_ptVstep=-1&f_ResIdxSel=0&f_devno=0&f_devact="  \
                                   "0&HStepSel=0&VStepSel=0&f_resolution=0&m=3"
// The body is percent-encoded JSON: with "4" it reads data={"command":4,"duration":250}. The
// centre command has no duration member and so can't use the macro. The "*" sits in the query, so
// the body can still be compared exactly on the wire.
#define G47(c)                                                                                     \
    "/cgi-bin/setGPIO.cgi?preventCache=*\ndata=%7B%22command%22%3A" c "%2C%22duration%22%3A250%7D"

// Expected texts for both the direct builder tests and the wire test. The credentials stay as
// placeholders because the first fills in plain words and the second a user and password in their
// encoded form.
const std::vector<Row>& Rows()
{
    // Built on the first call and shared from then on. The texts are compared literally, so
    // spellings such as "diretion" and "funnc" must stay as they are. A bare base such as
    // "/ptz.cgi?" and an empty string are different expectations: the first is a request that goes
    // out without a command, the second means that nothing is sent.
    static const std::vector<Row> rows {
        {{0},
            {"/axis-cgi/com/ptz.cgi?camera=1&move=left",
                "/axis-cgi/com/ptz.cgi?camera=1&move=right",
                "/axis-cgi/com/ptz.cgi?camera=1&move=up",
                "/axis-cgi/com/ptz.cgi?camera=1&move=down",
                "/axis-cgi/com/ptz.cgi?camera=1&center=320,240",
                "/axis-cgi/com/ptz.cgi?camera=1&rzoom=1000",
                "/axis-cgi/com/ptz.cgi?camera=1&rzoom=-1000",
                "/axis-cgi/com/ptz.cgi?camera=1&zoom=4999",
                "/axis-cgi/com/ptz.cgi?camera=1&gotoserverpresetname=3"},
            "", 2000},
        {{1},
            {"ptz_webctl.cgi\nid={U}&passwd={P}&cmd=left",
                "ptz_webctl.cgi\nid={U}&passwd={P}&cmd=right",
                "ptz_webctl.cgi\nid={U}&passwd={P}&cmd=up",
                "ptz_webctl.cgi\nid={U}&passwd={P}&cmd=down",
                "ptz_webctl.cgi\nid={U}&passwd={P}&cmd=stop",
                "ptz_webctl.cgi\nid={U}&passwd={P}&cmd=zoom_in",
                "ptz_webctl.cgi\nid={U}&passwd={P}&cmd=zoom_out", "", ""},
            "id={U}&passwd={P}&cmd=stop", 500},
        {{2, 53},
            {"/PANTILTCONTROL.CGI\nPanSingleMoveDegree=5&TiltSingleMoveDegree=5&PanTiltSingleMove="
             "3",
                "/PANTILTCONTROL.CGI\nPanSingleMoveDegree=5&TiltSingleMoveDegree=5&"
                "PanTiltSingleMove=5",
                "/PANTILTCONTROL.CGI\nPanSingleMoveDegree=5&TiltSingleMoveDegree=5&"
                "PanTiltSingleMove=1",
                "/PANTILTCONTROL.CGI\nPanSingleMoveDegree=5&TiltSingleMoveDegree=5&"
                "PanTiltSingleMove=7",
                "/PANTILTCONTROL.CGI\nPanSingleMoveDegree=5&TiltSingleMoveDegree=5&"
                "PanTiltSingleMove=4",
                "", "", "", "/PANTILTCONTROL.CGI\nPanTiltPresetPositionMove=3"},
            "", 2000},
        {{3, 16, 28},
            {"/cgi-bin/camctrl.cgi?move=left", "/cgi-bin/camctrl.cgi?move=right",
                "/cgi-bin/camctrl.cgi?move=up", "/cgi-bin/camctrl.cgi?move=down",
                "/cgi-bin/camctrl.cgi?cam=1&x=320&y=240", "/cgi-bin/camctrl.cgi?zoom=tele",
                "/cgi-bin/camctrl.cgi?zoom=wide", "", "/cgi-bin/recall.cgi?recall=3"},
            "", 2000},
        {{5},
            {"/control.cgi?cont_2=1&ok+dummy.htm&dummy=*",
                "/control.cgi?cont_2=2&ok+dummy.htm&dummy=*",
                "/control.cgi?cont_2=4&ok+dummy.htm&dummy=*",
                "/control.cgi?cont_2=8&ok+dummy.htm&dummy=*",
                "cont.cgi?contptpoint_4_4=1&ok+dummy.htm&dummy=*",
                "/control.cgi?&ok+dummy.htm&dummy=*", "/control.cgi?&ok+dummy.htm&dummy=*",
                "/control.cgi?&ok+dummy.htm&dummy=*",
                "/control.cgi?cont_4=259&ok+dummy.htm&dummy=*"},
            "", 2000},
        {{6},
            {"/PTZCmd.cgi?Cmd=LEFT", "/PTZCmd.cgi?Cmd=RIGHT", "/PTZCmd.cgi?Cmd=UP",
                "/PTZCmd.cgi?Cmd=DOWN", "/PTZCmd.cgi", "/PTZCmd.cgi?Cmd=ZOOM_TELE",
                "/PTZCmd.cgi?Cmd=ZOOM_WIDE", "", ""},
            "/PTZCmd.cgi?Cmd=STOP", 100},
        {{7},
            {"/nphControlCamera?Direction=PanLeft" S7, "/nphControlCamera?Direction=PanRight" S7,
                "/nphControlCamera?Direction=TiltUp" S7, "/nphControlCamera?Direction=TiltDown" S7,
                "/nphControlCamera?Direction=Direct&Width=640&Height=480&NewPosition.x=320&"
                "NewPosition.y=240&Language=0",
                "/nphControlCamera?Direction=ZoomTele" S7,
                "/nphControlCamera?Direction=ZoomWide" S7, "",
                "/nphControlCamera?Direction=Preset&Data=3" S7},
            "", 2000},
        {{8},
            {"/admin/cgi-bin/pantiltapi.cgi?cont_2=1&id=*",
                "/admin/cgi-bin/pantiltapi.cgi?cont_2=2&id=*",
                "/admin/cgi-bin/pantiltapi.cgi?cont_2=4&id=*",
                "/admin/cgi-bin/pantiltapi.cgi?cont_2=8&id=*",
                "/admin/cgi-bin/pantiltapi.cgi?cont_2=16&id=*",
                "/admin/cgi-bin/wbsetzoom.cgi?type=Set&Zoom=Tele&id=*",
                "/admin/cgi-bin/wbsetzoom.cgi?type=Set&Zoom=Wide&id=*",
                "/admin/cgi-bin/pantiltapi.cgi?&id=*",
                "/admin/cgi-bin/pantiltapi.cgi?cont_4=259&id=*"},
            "", 2000},
        {{9},
            {"/ptz.cgi?id={U}&passwd={P}&move=left", "/ptz.cgi?id={U}&passwd={P}&move=right",
                "/ptz.cgi?id={U}&passwd={P}&move=up", "/ptz.cgi?id={U}&passwd={P}&move=down",
                "/ptz.cgi?id={U}&passwd={P}&tilt=89.0&pan=%200.0",
                "/ptz.cgi?id={U}&passwd={P}&move=zoom_in",
                "/ptz.cgi?id={U}&passwd={P}&move=zoom_out", "/ptz.cgi?id={U}&passwd={P}&zoom=885",
                "/ptz.cgi?id={U}&passwd={P}&gotopresetno=3"},
            "/ptz.cgi?id={U}&passwd={P}&move=stop", 100},
        {{10},
            {"/cgi-bin/camctrl?pan=-1", "/cgi-bin/camctrl?pan=1", "/cgi-bin/camctrl?tilt=-1",
                "/cgi-bin/camctrl?tilt=1", "/cgi-bin/camctrl?pan=0&tilt=0", "", "", "",
                "/cgi-bin/camctrl?preset=3"},
            "", 2000},
        {{11},
            {"motor_control_left?webcamPWD=MainTicket71352",
                "motor_control_right?webcamPWD=MainTicket71352",
                "motor_control_up?webcamPWD=MainTicket71352",
                "motor_control_down?webcamPWD=MainTicket71352",
                "motor_control_center?webcamPWD=MainTicket71352", "", "", "", ""},
            "motor_control_stop?webcamPWD=MainTicket71352", 500},
        {{13, 87},
            {"/pt/ptctrl.cgi?mv=L,5", "/pt/ptctrl.cgi?mv=R,5", "/pt/ptctrl.cgi?mv=U,5",
                "/pt/ptctrl.cgi?mv=D,5", "/pt/ptctrl.cgi?mv=H,5", "/pt/ptctrl.cgi?",
                "/pt/ptctrl.cgi?", "/pt/ptctrl.cgi?", "/pt/ptctrl.cgi?preset=move,3"},
            "", 2000},
        {{14},
            {"/MoveCamera.cgi?Dir=Left", "/MoveCamera.cgi?Dir=Right", "/MoveCamera.cgi?Dir=Up",
                "/MoveCamera.cgi?Dir=Down", "/MoveCamera.cgi?Dir=Home",
                "/MoveCamera.cgi?Dir=", "/MoveCamera.cgi?Dir=", "/MoveCamera.cgi?Dir=",
                "/MoveCamera.cgi?Dir=Recall&CameraParam=3"},
            "", 2000},
        {{15},
            {"/ptz.cgi?move=left", "/ptz.cgi?move=right", "/ptz.cgi?move=up", "/ptz.cgi?move=down",
                "/ptz.cgi?move=home", "/ptz.cgi?", "/ptz.cgi?", "/ptz.cgi?",
                "/ptz.cgi?gotoserverpresetname=3"},
            "", 2000},
        {{17},
            {F17("-3"), F17("-4"), F17("-1"), F17("-2"), F17("2"), "/goform/ptact", "/goform/ptact",
                "/goform/ptact", "/goform/ptpreset\nf_presetact=3&f_presetidx=0&m=3"},
            "", 2000},
        {{19},
            {"ptz_webctl.cgi?id={U}&passwd={P}&Ptz_Cmd=left",
                "ptz_webctl.cgi?id={U}&passwd={P}&Ptz_Cmd=right",
                "ptz_webctl.cgi?id={U}&passwd={P}&Ptz_Cmd=up",
                "ptz_webctl.cgi?id={U}&passwd={P}&Ptz_Cmd=down",
                "ptz_webctl.cgi?id={U}&passwd={P}&Ptz_Cmd=reset",
                "ptz_webctl.cgi?id={U}&passwd={P}&Ptz_Cmd=zoom_in",
                "ptz_webctl.cgi?id={U}&passwd={P}&Ptz_Cmd=zoom_out", "", ""},
            "", 2000},
        {{20},
            {"/cgi-bin/action?action=cam_mv&diretion=cam_left&lang=eng",
                "/cgi-bin/action?action=cam_mv&diretion=cam_right&lang=eng",
                "/cgi-bin/action?action=cam_mv&diretion=cam_up&lang=eng",
                "/cgi-bin/action?action=cam_mv&diretion=cam_down&lang=eng",
                "/cgi-bin/action?action=cam_mv&diretion=cam_home&lang=eng",
                "/cgi-bin/action?action=zoom_chg&CamInfo_Zoom=2&lang=eng",
                "/cgi-bin/action?action=zoom_chg&CamInfo_Zoom=0.5&lang=eng",
                "/cgi-bin/action?action=zoom_chg&CamInfo_Zoom=1&lang=eng", ""},
            "", 2000},
        {{21},
            {"/Pantiltctrl.cgi?DirMove=1", "/Pantiltctrl.cgi?DirMove=0",
                "/Pantiltctrl.cgi?DirMove=2", "/Pantiltctrl.cgi?DirMove=3",
                "/Pantiltctrl.cgi?DirMove=5", "", "", "", "/Pantiltctrl.cgi?DirMove="},
            "", 2000},
        {{22},
            {"/ptzcmd=4", "/ptzcmd=8", "/ptzcmd=1", "/ptzcmd=2", "", "/ptzcmd=16", "/ptzcmd=32", "",
                ""},
            "/ptzcmd=0", 500},
        {{23},
            {"/ptz.html?useDefault=true&ptzSpeed=2&ptzAction=left",
                "/ptz.html?useDefault=true&ptzSpeed=2&ptzAction=right",
                "/ptz.html?useDefault=true&ptzSpeed=2&ptzAction=up",
                "/ptz.html?useDefault=true&ptzSpeed=2&ptzAction=down",
                "/ptz.html?useDefault=true&ptzSpeed=2", "", "", "",
                "/ptz.html?useDefault=true&ptzSpeed=2&ptzAction=callPreset&ptzID=3"},
            "/ptz.html?useDefault=true&ptzAction=stop", 500},
        {{24},
            {"/ptzcmd&param1=146&param2=8", "/ptzcmd&param1=148&param2=8",
                "/ptzcmd&param1=142&param2=8", "/ptzcmd&param1=144&param2=8",
                "/ptzcmd&param1=XXX&param2=8", "/ptzcmd&param1=150&param2=8",
                "/ptzcmd&param1=152&param2=8", "", "/ptzcmd&param1=165&param2=3"},
            "/ptzcmd&param1=147&param2=8", 500},
        {{25},
            {"/goform/CfgPT_Direction?f_CookieValue=f&f_PT_DIRECTION=left&DegreeFlag=pan",
                "/goform/CfgPT_Direction?f_CookieValue=f&f_PT_DIRECTION=right&DegreeFlag=pan",
                "/goform/CfgPT_Direction?f_CookieValue=f&f_PT_DIRECTION=up&DegreeFlag=tilt",
                "/goform/CfgPT_Direction?f_CookieValue=f&f_PT_DIRECTION=down&DegreeFlag=tilt",
                "/goform/CfgPT_SetPan\nf_PanDegree=349&f_CookieValue=&PanDegree=155", "", "", "",
                "/goform/CfgPT_SetPos\nf_LOCATION_NUM=3&f_CookieValue="},
            "", 2000},
        {{26},
            {"/cgi-bin/Motor-left", "/cgi-bin/Motor-right", "/cgi-bin/Motor-up",
                "/cgi-bin/Motor-down", "/cgi-bin/Motor-center", "", "", "", ""},
            "", 2000},
        {{29},
            {"/cgi/admin/ptctrl.cgi?action=move&Cmd=left",
                "/cgi/admin/ptctrl.cgi?action=move&Cmd=right",
                "/cgi/admin/ptctrl.cgi?action=move&Cmd=up",
                "/cgi/admin/ptctrl.cgi?action=move&Cmd=down",
                "/cgi/admin/ptctrl.cgi?action=movedegree&Cmd=right&Degree=0", "", "", "",
                "/admin/ptctl.cgi?move=p2"},
            "/cgi/admin/ptctrl.cgi?action=move&Cmd=stop", 250},
        {{30},
            {"/admin/ptctl.cgi?move=left", "/admin/ptctl.cgi?move=right",
                "/admin/ptctl.cgi?move=up", "/admin/ptctl.cgi?move=down", "/admin/ptctl.cgi?move=h",
                "", "", "", "/admin/ptctl.cgi?move=p3"},
            "", 2000},
        {{31},
            {"/form/panCtrl?step%20x%200", "/form/panCtrl?step%20x%201",
                "/form/panCtrl?step%20y%200", "/form/panCtrl?step%20y%201", "/form/panCtrl?home",
                "", "", "", "/form/panCtrl?preset%203"},
            "", 2000},
        {{32},
            {"/ptz.cgi?move=left&speed=20&random=*", "/ptz.cgi?move=right&speed=20&random=*",
                "/ptz.cgi?move=up&speed=20&random=*", "/ptz.cgi?move=down&speed=20&random=*",
                "/ptz.cgi?move=home&speed=20&random=*", "", "", "",
                "/ptz.cgi?gotoserverpresetname=3&random=*&speed=20&random=*"},
            "", 2000},
        {{34},
            {"/rev.cgi?Cmd=nav&action=18&drive=17&Speed=5",
                "/rev.cgi?Cmd=nav&action=18&drive=18&Speed=5",
                "/rev.cgi?Cmd=nav&action=18&drive=1&Speed=1",
                "/rev.cgi?Cmd=nav&action=18&drive=2&Speed=1", "/rev.cgi?Cmd=nav&action=18&drive=0",
                "/rev.cgi?Cmd=nav&action=18&drive=11&Speed=5",
                "/rev.cgi?Cmd=nav&action=18&drive=12&Speed=5",
                "/rev.cgi?Cmd=nav&action=18&drive=13&Speed=5",
                "/rev.cgi?Cmd=nav&action=18&drive=/rev.cgi?Cmd=18&action=3"},
            "", 2000},
        {{35, 85},
            {"/ptz.cgi?camera=1&move=left&speed=5", "/ptz.cgi?camera=1&move=right&speed=5",
                "/ptz.cgi?camera=1&move=up&speed=5", "/ptz.cgi?camera=1&move=down&speed=5",
                "/ptz.cgi?camera=1&move=home&speed=5", "", "", "",
                "/ptz.cgi?camera=1&gotoserverpresetname=3&speed=5"},
            "", 2000},
        {{36},
            {"/cgi/cgiCamCtrl\ncmds=1&arg1=1&_=", "/cgi/cgiCamCtrl\ncmds=1&arg1=0&_=",
                "/cgi/cgiCamCtrl\ncmds=1&arg1=2&_=", "/cgi/cgiCamCtrl\ncmds=1&arg1=3&_=",
                "/cgi/cgiCamCtrl\ncmds=1&arg1=4&_=", "", "", "",
                "/cgi/cgiCamCtrl\ncmds=2&arg1=3&_="},
            "", 2000},
        {{37, 38, 77},
            {"/cgi-bin/viewer/camctrl.cgi?move=left", "/cgi-bin/viewer/camctrl.cgi?move=right",
                "/cgi-bin/viewer/camctrl.cgi?move=up", "/cgi-bin/viewer/camctrl.cgi?move=down",
                "/cgi-bin/viewer/camctrl.cgi?move=home", "/cgi-bin/viewer/camctrl.cgi?zoom=tele",
                "/cgi-bin/viewer/camctrl.cgi?zoom=wide", "", "/cgi-bin/viewer/recall.cgi?recall=3"},
            "", 2000},
        {{41},
            {"/-wvhttp-01-/CameraControl?p=d-2", "/-wvhttp-01-/CameraControl?p=d2",
                "/-wvhttp-01-/CameraControl?t=d2", "/-wvhttp-01-/CameraControl?t=d-2",
                "/-wvhttp-01-/CameraControl?p=0&t=0", "/-wvhttp-01-/CameraControl?zoom=d-150",
                "/-wvhttp-01-/CameraControl?zoom=d150", "", ""},
            "", 2000},
        {{44},
            {"/cgi/control?camid=1&cmd=rpan&point_no=-1&speed=-2",
                "/cgi/control?camid=1&cmd=rpan&point_no=-1&speed=2",
                "/cgi/control?camid=1&cmd=rtilt&point_no=-1&speed=2",
                "/cgi/control?camid=1&cmd=rtilt&point_no=-1&speed=-2", "/cgi/control?camid=1",
                "/cgi/control?camid=1&cmd=rzoom&point_no=-1&speed=2",
                "/cgi/control?camid=1&cmd=rzoom&point_no=-1&speed=-2", "",
                "/cgi/control?camid=1&cmd=goto_preset&point_no=3"},
            "/cgi/control?camid=1&cmd=rpan&point_no=-1&speed=0", 500},
        {{45, 61},
            {"/cgi-bin/camctrl.cgi?move=left", "/cgi-bin/camctrl.cgi?move=right",
                "/cgi-bin/camctrl.cgi?move=up", "/cgi-bin/camctrl.cgi?move=down",
                "/cgi-bin/camctrl.cgi?move=home", "/cgi-bin/camctrl.cgi?zoom=tele",
                "/cgi-bin/camctrl.cgi?zoom=wide", "", "/cgi-bin/recall.cgi?recall=3"},
            "", 2000},
        {{46, 60, 81, 95, 99, 107},
            {"/admin/ptctl.cgi?move=left", "/admin/ptctl.cgi?move=right",
                "/admin/ptctl.cgi?move=up", "/admin/ptctl.cgi?move=down", "/admin/ptctl.cgi?move=h",
                "", "", "", "/admin/ptctl.cgi?move=p2"},
            "", 2000},
        {{47},
            {G47("4"), G47("3"), G47("1"), G47("2"),
                "/cgi-bin/setGPIO.cgi?preventCache=*\ndata=%7B%22command%22%3A0%7D", "", "", "",
                ""},
            "", 2000},
        {{48, 97},
            {"/camera-cgi/com/ptz.cgi\nmove=left", "/camera-cgi/com/ptz.cgi\nmove=right",
                "/camera-cgi/com/ptz.cgi\nmove=up", "/camera-cgi/com/ptz.cgi\nmove=down",
                "/camera-cgi/com/ptz.cgi\nmove=home", "", "", "",
                "/camera-cgi/com/ptz.cgi\ngotoserverpresetIndex=3"},
            "", 2000},
        {{49},
            {"/cgi-bin/encoder?USER={U}&PWD={P}&MOVE=LEFT,5",
                "/cgi-bin/encoder?USER={U}&PWD={P}&MOVE=RIGHT,5",
                "/cgi-bin/encoder?USER={U}&PWD={P}&MOVE=UP,5",
                "/cgi-bin/encoder?USER={U}&PWD={P}&MOVE=DOWN,5",
                "/cgi-bin/encoder?USER={U}&PWD={P}&MOVE=HOME", "", "", "",
                "/cgi-bin/encoder?USER={U}&PWD={P}&PTZ_PRESET_GO=3"},
            "/cgi-bin/encoder?USER={U}&PWD={P}&MOVE=STOP,5,5", 500},
        {{50},
            {"/wiwa&kylf", "/wiwa&kyrt", "/wiwa&kyup", "/wiwa&kydn", "", "", "", "",
                "/wiwa&kypsgo03"},
            "/wiwa&kyst", 500},
        {{51, 116},
            {"decoder_control.cgi?user={U}&pwd={P}&command=4",
                "decoder_control.cgi?user={U}&pwd={P}&command=6",
                "decoder_control.cgi?user={U}&pwd={P}&command=0",
                "decoder_control.cgi?user={U}&pwd={P}&command=2",
                "decoder_control.cgi?user={U}&pwd={P}&command=25",
                "decoder_control.cgi?user={U}&pwd={P}&command=16",
                "decoder_control.cgi?user={U}&pwd={P}&command=18", "",
                "decoder_control.cgi?user={U}&pwd={P}&command=35"},
            "decoder_control.cgi?user={U}&pwd={P}&command=5", 500},
        {{54},
            {"/Pantiltctrl.cgi?Pan=2", "/Pantiltctrl.cgi?Pan=1", "/Pantiltctrl.cgi?Tilt=2",
                "/Pantiltctrl.cgi?Tilt=1", "/Pantiltctrl.cgi?Home=1", "", "", "", ""},
            "", 2000},
        {{55, 98, 115},
            {"/cgi-bin/operator/ptzset?move=left&move=repeat",
                "/cgi-bin/operator/ptzset?move=right&move=repeat",
                "/cgi-bin/operator/ptzset?move=up&move=repeat",
                "/cgi-bin/operator/ptzset?move=down&move=repeat",
                "/cgi-bin/operator/ptzset?move=home", "", "", "",
                "/cgi-bin/operator/ptzset?gotoserverpresetname=3"},
            "/cgi-bin/operator/ptzset?move=stop", 250},
        {{56, 80, 114},
            {"/pt/ptctrl.cgi?mv=L,5,5&ts=*", "/pt/ptctrl.cgi?mv=R,5,5&ts=*",
                "/pt/ptctrl.cgi?mv=U,5,5&ts=*", "/pt/ptctrl.cgi?mv=D,5,5&ts=*",
                "/pt/ptctrl.cgi?preset=move,103&ts=*", "/pt/ptctrl.cgi?&ts=*",
                "/pt/ptctrl.cgi?&ts=*", "/pt/ptctrl.cgi?&ts=*",
                "/pt/ptctrl.cgi?preset=move,3&ts=*"},
            "", 2000},
        {{57},
            {"/ptz.cgi?move=left", "/ptz.cgi?move=right", "/ptz.cgi?move=up", "/ptz.cgi?move=down",
                "/ptz.cgi?move=home", "/ptz.cgi?move=zoomtele", "/ptz.cgi?move=zoomwide", "",
                "/ptz.cgi?preset=go&position=3"},
            "/ptz.cgi?move=stop", 500},
        {{58},
            {"/cgi-bin/DPTZ.cgi?actionflag=left&dptz_x=0&dptz_y=0&cnt=*",
                "/cgi-bin/DPTZ.cgi?actionflag=right&dptz_x=0&dptz_y=0&cnt=*",
                "/cgi-bin/DPTZ.cgi?actionflag=up&dptz_x=0&dptz_y=0&cnt=*",
                "/cgi-bin/DPTZ.cgi?actionflag=down&dptz_x=0&dptz_y=0&cnt=*", "", "", "", "", ""},
            "", 2000},
        {{59, 94},
            {"/cgi/ptdc.cgi?command=set_relative_pos&posX=-10&posY=0",
                "/cgi/ptdc.cgi?command=set_relative_pos&posX=10&posY=0",
                "/cgi/ptdc.cgi?command=set_relative_pos&posX=0&posY=-10",
                "/cgi/ptdc.cgi?command=set_relative_pos&posX=0&posY=10",
                "/cgi/ptdc.cgi?command=go_home",
                "/cgi/ptdc.cgi?command=set_relative_zoom&zoom_mag=0.3",
                "/cgi/ptdc.cgi?command=set_relative_zoom&zoom_mag=-0.3", "",
                "/cgi/ptdc.cgi?command=goto_preset_position&presetName=3"},
            "", 2000},
        {{63},
            {"/pda_control_hide.cgi?Cam=1&funnc=3&_=*", "/pda_control_hide.cgi?Cam=1&funnc=4&_=*",
                "/pda_control_hide.cgi?Cam=1&funnc=1&_=*",
                "/pda_control_hide.cgi?Cam=1&funnc=2&_=*", "", "", "", "", ""},
            "", 2000},
        {{64},
            {"/decoder_control.cgi?command=4&onestep=1&user={U}&pwd={P}",
                "/decoder_control.cgi?command=6&onestep=1&user={U}&pwd={P}",
                "/decoder_control.cgi?command=0&onestep=1&user={U}&pwd={P}",
                "/decoder_control.cgi?command=2&onestep=1&user={U}&pwd={P}",
                "/decoder_control.cgi?command=25&onestep=1&user={U}&pwd={P}", "", "", "",
                "/decoder_control.cgi?command=33&onestep=1&user={U}&pwd={P}"},
            "", 2000},
        {{66},
            {"/cgi-bin/view/cammove.cgi?move=left", "/cgi-bin/view/cammove.cgi?move=right",
                "/cgi-bin/view/cammove.cgi?move=up", "/cgi-bin/view/cammove.cgi?move=down",
                "/cgi-bin/view/cammove.cgi?move=home", "", "", "",
                "/cgi-bin/view/cammove.cgi?gotoPresetPoint=3"},
            "", 2000},
        {{69, 84, 104, 111, 113},
            {"/web/cgi-bin/hi3510/ptzctrl.cgi?-step=1&-act=left",
                "/web/cgi-bin/hi3510/ptzctrl.cgi?-step=1&-act=right",
                "/web/cgi-bin/hi3510/ptzctrl.cgi?-step=1&-act=up",
                "/web/cgi-bin/hi3510/ptzctrl.cgi?-step=1&-act=down",
                "/web/cgi-bin/hi3510/ptzctrl.cgi?-step=1&-act=home",
                "/web/cgi-bin/hi3510/ptzctrl.cgi?-step=1&-act=zoomin",
                "/web/cgi-bin/hi3510/ptzctrl.cgi?-step=1&-act=zoomout", "",
                "/web/cgi-bin/hi3510/ptzctrl.cgi?-act=goto&-number=3"},
            "", 2000},
        {{70, 74},
            {"/cgi-bin/camctrl/eCamCtrl.cgi?stream=0&move=left&_=*",
                "/cgi-bin/camctrl/eCamCtrl.cgi?stream=0&move=right&_=*",
                "/cgi-bin/camctrl/eCamCtrl.cgi?stream=0&move=up&_=*",
                "/cgi-bin/camctrl/eCamCtrl.cgi?stream=0&move=down&_=*",
                "/cgi-bin/camctrl/eCamCtrl.cgi?stream=0&move=home&_=*",
                "/cgi-bin/camctrl/eCamCtrl.cgi?stream=0&zoom=tele&_=*",
                "/cgi-bin/camctrl/eCamCtrl.cgi?stream=0&zoom=wide&_=*", "",
                "/cgi-bin/camctrl/recall.cgi?recall=3&_=*"},
            "", 2000},
        {{71},
            {M71("2004"), M71("2003"), M71("2001"), M71("2002"), M71("0"), M71("0"), M71("0"),
                M71("0"), M71("0")},
            "", 2000},
        {{75},
            {"/api/param?camera.motion.pan=+5.00&_=*", "/api/param?camera.motion.pan=-5.00&_=*",
                "/api/param?camera.motion.tilt=-5.00&_=*",
                "/api/param?camera.motion.tilt=+5.00&_=*",
                "/api/param?camera.motion.clickoncenter=s320-s240&_=*",
                "/api/param?camera.motion.zoom=+5.00&_=*",
                "/api/param?camera.motion.zoom=-5.00&_=*",
                "/api/param?camera.motion.zoom=50.00&_=*",
                "/cgi-bin/camctrl/recall.cgi?recall=3&_=*"},
            "", 2000},
        {{76},
            {"/config/ptz_move_cont.cgi?p=-30", "/config/ptz_move_cont.cgi?p=30",
                "/config/ptz_move_cont.cgi?t=30", "/config/ptz_move_cont.cgi?t=-30", "",
                "/config/ptz_move_cont.cgi?z=30", "/config/ptz_move_cont.cgi?z=-30", "",
                "/config/ptz_preset.cgi?go=3"},
            "p=0", 2000},
        {{78},
            {"/cgi-bin/opecmd.cgi?ope=1&*", "/cgi-bin/opecmd.cgi?ope=3&*",
                "/cgi-bin/opecmd.cgi?ope=0&*", "/cgi-bin/opecmd.cgi?ope=4&*", "",
                "/cgi-bin/opecmd.cgi?ope=18&*", "/cgi-bin/opecmd.cgi?ope=19&*", "",
                "/cgi-bin/opecmd.cgi?ope=11&execution=3&*"},
            "", 2000},
        {{88},
            {"/cgi-bin/camctrl/camctrl.cgi?stream=0&move=left&_=*",
                "/cgi-bin/camctrl/camctrl.cgi?stream=0&move=right&_=*",
                "/cgi-bin/camctrl/camctrl.cgi?stream=0&move=up&_=*",
                "/cgi-bin/camctrl/camctrl.cgi?stream=0&move=down&_=*",
                "/cgi-bin/camctrl/camctrl.cgi?stream=0&move=home&_=*",
                "/cgi-bin/camctrl/camctrl.cgi?stream=0&zoom=tele&_=*",
                "/cgi-bin/camctrl/camctrl.cgi?stream=0&zoom=wide&_=*", "",
                "/cgi-bin/camctrl/recall.cgi?recall=3&_=*"},
            "", 2000},
        {{90},
            {"/ptz.cgi?camera=1&con_move=left&speed=20",
                "/ptz.cgi?camera=1&con_move=right&speed=20",
                "/ptz.cgi?camera=1&con_move=up&speed=20",
                "/ptz.cgi?camera=1&con_move=down&speed=20",
                "/ptz.cgi?camera=1&con_move=home&speed=20", "", "", "",
                "/ptz.cgi?camera=1&gotoserverpresetno=2&speed=20"},
            "/ptz.cgi?camera=1&con_move=stop", 250},
        {{93},
            {"/ptzctrl?username={U}&userpwd={P}&act=left&para=32",
                "/ptzctrl?username={U}&userpwd={P}&act=right&para=32",
                "/ptzctrl?username={U}&userpwd={P}&act=up&para=32",
                "/ptzctrl?username={U}&userpwd={P}&act=down&para=32",
                "/ptzctrl?username={U}&userpwd={P}&act=stop", "", "", "",
                "/ptzctrl?username={U}&userpwd={P}&act=callpsp&para=3"},
            "/ptzctrl?username={U}&userpwd={P}&act=stop&para=", 500},
        {{96},
            {"/httpapi/SendPTZ?action=sendptz&PTZ_CHANNEL=1&PTZ_TIMEOUT=5000&PTZ_MOVE=left,4",
                "/httpapi/SendPTZ?action=sendptz&PTZ_CHANNEL=1&PTZ_TIMEOUT=5000&PTZ_MOVE=right,4",
                "/httpapi/SendPTZ?action=sendptz&PTZ_CHANNEL=1&PTZ_TIMEOUT=5000&PTZ_MOVE=up,4",
                "/httpapi/SendPTZ?action=sendptz&PTZ_CHANNEL=1&PTZ_TIMEOUT=5000&PTZ_MOVE=down,4",
                "/httpapi/SendPTZ?action=sendptz&PTZ_CHANNEL=1&PTZ_ABSOLUTEPOSITION=180,180,-1,-1",
                "/httpapi/SendPTZ?action=sendptz&PTZ_CHANNEL=1&PTZ_TIMEOUT=5000&PTZ_MOVE=zoomin,4",
                "/httpapi/SendPTZ?action=sendptz&PTZ_CHANNEL=1&PTZ_TIMEOUT=5000&PTZ_MOVE=zoomout,4",
                "", "/httpapi/SendPTZ?action=sendptz&PTZ_CHANNEL=1&PTZ_PRESETGOTO=3"},
            "/httpapi/SendPTZ?action=sendptz&PTZ_CHANNEL=1&PTZ_MOVE=stop", 250},
        {{101},
            {"/cgi-bin/com/ptz.cgi?continuouspantiltmove=-30,0",
                "/cgi-bin/com/ptz.cgi?continuouspantiltmove=30,0",
                "/cgi-bin/com/ptz.cgi?continuouspantiltmove=0,30",
                "/cgi-bin/com/ptz.cgi?continuouspantiltmove=0,-30", "",
                "/cgi-bin/com/ptz.cgi?continuouszoommove=10",
                "/cgi-bin/com/ptz.cgi?continuouszoommove=-10",
                "/cgi-bin/server_ptz.cgi?zoomratio=15", "/cgi-bin/gopreset.cgi?num=3"},
            "/cgi-bin/com/ptz.cgi?continuouspantiltmove=0,0", 250},
        {{117},
            {"/cgi-bin/eptzpreset.cgi?action=goto&streamid=1&direction=left",
                "/cgi-bin/eptzpreset.cgi?action=goto&streamid=1&direction=right",
                "/cgi-bin/eptzpreset.cgi?action=goto&streamid=1&direction=up",
                "/cgi-bin/eptzpreset.cgi?action=goto&streamid=1&direction=down",
                "/cgi-bin/eptzpreset.cgi?action=goto&streamid=1&direction=home", "", "", "",
                "/cgi-bin/eptzpreset.cgi?action=goto&streamid=1&direction=point&name=3"},
            "", 2000},
        {{118},
            {"/cgi-bin/directctrl?UID=/jpg/image.jpg&PAN=-8&TILT=0",
                "/cgi-bin/directctrl?UID=/jpg/image.jpg&PAN=8&TILT=0",
                "/cgi-bin/directctrl?UID=/jpg/image.jpg&PAN=0&TILT=-8",
                "/cgi-bin/directctrl?UID=/jpg/image.jpg&PAN=0&TILT=8", "",
                "/cgi-bin/camctrlid?UID=/jpg/image.jpg&zoom=3",
                "/cgi-bin/camctrlid?UID=/jpg/image.jpg&zoom=-3", "",
                "/cgi-bin/camctrlid?UID=/jpg/image.jpg&PRESET=3"},
            "/cgi-bin/directctrl?UID=/jpg/image.jpg&PAN=0&TILT=0", 2000},
    };
    return rows;
}

#undef S7
#undef M71
#undef F17
#undef G47

// "{U}" and "{P}" filled in.
QString Fill(const char* text, const QString& user, const QString& password)
{
    // Read as UTF-8, the encoding that the char literals of the tables are taken to have.
    QString out = QString::fromUtf8(text);
    // The user goes in before the password, so a user that itself held "{P}" would be expanded by
    // the second replacement. No caller passes such a user. The values are inserted as given,
    // which means the caller encodes them first where the request should carry them encoded.
    out.replace(QStringLiteral("{U}"), user);
    out.replace(QStringLiteral("{P}"), password);
    return out;
}

// Whether `actual` is `expected` with each "*" standing for a number.
bool Matches(const QString& expected, const QString& actual)
{
    // Position in the actual text, moved on separately from the loop's position in the expected
    // text, because one "*" can cover several characters. With "id=*" against "id=123456", the
    // star starts at 3 and leaves this at 9, the end of the text.
    qsizetype a = 0;
    for (qsizetype e = 0; e < expected.size(); ++e) {
        // The star takes the longest run of digits, "." and "-" without backing up. The pattern
        // must therefore go on with some other character or end: "random=*&speed=20" works, while
        // "*5" could never match, as the star would have eaten the 5.
        if (expected[e] == u'*') {
            const qsizetype start = a;
            while (a < actual.size()
                && (actual[a].isDigit() || actual[a] == u'.' || actual[a] == u'-'))
                ++a;
            // An empty run fails, so a builder that leaves the number out altogether, as in "&_=",
            // does not pass for "&_=*".
            if (a == start)
                return false;
            // The star has already consumed its part of the actual text, so the literal comparison
            // below is skipped for this character.
            continue;
        }
        // The length test comes first so that an actual text shorter than the expected one fails
        // here instead of being read past its end.
        if (a >= actual.size() || actual[a] != expected[e])
            return false;
        ++a;
    }
    // Anything left over in the actual text is a mismatch: "move=leftx" fails against "move=left"
    // even though every expected character was found.
    return a == actual.size();
}

// Result of one builder call, flattened into plain values so that a test can compare it with a
// table entry in one step.
struct Built {
    QString request; // "path", "path\nbody", or "" for nothing
    QString headers;
    // The state's stop text after the call, whoever put it there. A builder that doesn't touch it
    // shows up as the text that was held before, which the clearing tests rely on.
    QString stop;
    uint32_t delay = 0;
};

// Calls the protocol builders straight from the table, with no dispatcher and no HTTP. "admin" and
// "secret" are the same encoded or not, so encoding of credentials hardly shows here; the tests
// that need it change the settings or go over the wire.
class PtzWebCommands : public ::testing::Test {
protected:
    // Runs before each test, so changes to the settings, the clock value or the random sequence
    // never reach the next test.
    void SetUp() override
    {
        // RandomPartsAndClock seeds a second generator with the same 5 and predicts the draws from
        // it. The two seeds have to change together.
        m_source.Seed(5);
        RegisterWebCommandProtocols(m_table, m_random);
        m_settings.user = QStringLiteral("admin");
        m_settings.password = QStringLiteral("secret");
        m_settings.host = QStringLiteral("10.0.0.9");
        // Shows up as the UID in 118's requests. It has no "UID=" of its own, and in that case the
        // whole path is used.
        m_settings.path = QStringLiteral("/jpg/image.jpg");
        // 11's requests carry this in place of the camera's user and password.
        m_settings.webcamPassword = QStringLiteral("MainTicket71352");
    }

    // The core helper: fills a call the way a dispatcher would, runs the builder and gathers what
    // it left in the request and the state. The state belongs to the caller, so several calls can
    // be chained on one camera, as when a held stop text is used up by the next command.
    Built Build(int id, int command, std::optional<QString> text, QPoint pad, PtzState& state)
    {
        PtzCall call;
        call.command = command;
        call.text = std::move(text);
        call.frameSize = QSize(640, 480);
        call.pad = pad;
        call.settings = m_settings;
        call.nowMs = m_now;
        PtzRequest request;
        const std::optional<PtzProtocol> protocol = m_table.Find(id);
        // EXPECT and not ASSERT, because a gtest ASSERT returns without a value and can't be used
        // in a function that returns one. The same condition is therefore tested again below, so
        // that a missing protocol is reported and gives an empty result instead of a dereferenced
        // empty optional.
        EXPECT_TRUE(protocol && protocol->build) << id;
        if (protocol && protocol->build)
            protocol->build(call, state, request);
        Built b;
        // An empty path means nothing would be sent, whatever else was filled in. Otherwise the
        // body is joined on with "\n", the form the table uses for a POST, and without a body the
        // path stands alone, which stands for a GET.
        if (!request.path.isEmpty())
            b.request = request.body.isEmpty() ? request.path : request.path + u'\n' + request.body;
        b.headers = request.headers;
        // Taken from the state and not from the request: the stop is something the camera
        // remembers until a later command or the timer sends it.
        b.stop = state.stopText;
        b.delay = request.delayMs;
        return b;
    }
    // The same on a fresh state, so that the stop text in the result can only come from this one
    // command. The default pad (50, 50) is the one the table's move column was written for.
    Built Build(
        int id, int command, std::optional<QString> text = std::nullopt, QPoint pad = {50, 50})
    {
        PtzState state;
        return Build(id, command, std::move(text), pad, state);
    }

    // Declared ahead of m_random, which is constructed from it; members are initialised in
    // declaration order and destroyed in reverse, so the generator also outlives its users.
    ConnectionRandom m_source;
    PtzRandom m_random {m_source};
    // Filled by SetUp and searched by number. It comes after m_random, which the registration is
    // given, and is therefore destroyed before it.
    PtzProtocolTable m_table;
    PtzSettings m_settings;
    // The time passed as nowMs. It only moves when a test assigns it, so 8's id parameter, which
    // is this number, can be predicted.
    uint32_t m_now = 123456;
};

// Walks every id of every row through the nine commands, each on a fresh state, then checks the
// stop text and delay. A failure prints both texts and the loop goes on, so one run shows all the
// differences.
TEST_F(PtzWebCommands, EveryProtocolAndCommandOfTheTables)
{
    for (const Row& row : Rows()) {
        for (const int id : row.ids) {
            for (size_t i = 0; i < kColumns.size(); ++i) {
                const int command = kColumns[i];
                // Only the preset gets a text. Having a text changes the meaning of other
                // commands: a move with one is a stop request, and for 11 a pan with one comes
                // from the menu.
                const std::optional<QString> text = command == ptz::kPreset
                    ? std::optional<QString>(QStringLiteral("3"))
                    : std::nullopt;
                // Each build may draw random numbers, which moves the shared sequence on. That
                // does no harm here because such parts are "*" in the table.
                const Built b = Build(id, command, text);
                const QString expected
                    = Fill(row.requests[i], QStringLiteral("admin"), QStringLiteral("secret"));
                EXPECT_TRUE(Matches(expected, b.request))
                    << "protocol " << id << " command " << command << "\n  expected "
                    << expected.toStdString() << "\n  built    " << b.request.toStdString();
            }
            // Built once more on its own, since the last command of the loop was the preset, and
            // the row's stop and delay are defined by a pan left.
            const Built left = Build(id, ptz::kPanLeft);
            EXPECT_EQ(left.stop, Fill(row.stop, QStringLiteral("admin"), QStringLiteral("secret")))
                << "protocol " << id;
            EXPECT_EQ(left.delay, row.delay) << "protocol " << id;
        }
    }
    // The silent protocol is recognised by having no entry at all, not by a builder that does
    // nothing.
    EXPECT_FALSE(m_table.Find(ptz::kSilentProtocol));
}

// 58690 with a text: the stop request. Unless a protocol says otherwise it is
// the text itself and clears the stop text.
TEST_F(PtzWebCommands, StopRequests)
{
    // One stop text handed back to a protocol as the text of a move.
    struct Case {
        int id;
        const char* text;
        const char* request;
        // False means that some stop text is still there afterwards; its content is not compared.
        bool cleared;
    };
    // Several protocols hold only part of a request as their stop and complete it here. 76 keeps
    // "p=0" and gets "/config/ptz_move_cont.cgi?p=0"; 25 keeps a form body and gets the SetTilt
    // path in front, turning it into a POST; 90 has "&speed=20" added to the end. 22 and 1 ignore
    // the text and send their fixed stop, and 64, 66 and 69 send nothing but still clear what was
    // held.
    const Case cases[] = {
        {13, "/pt/ptctrl.cgi?stop", "/pt/ptctrl.cgi?stop", true},
        {6, "/PTZCmd.cgi?Cmd=STOP", "/PTZCmd.cgi?Cmd=STOP", true},
        {0, "x", "/axis-cgi/com/ptz.cgi?camera=1&center=320,240", false}, // with or without text
        {1, "x", "ptz_webctl.cgi\nid=admin&passwd=secret&cmd=stop", true},
        {9, "move=stop", "/ptz.cgi?id=admin&passwd=secret&move=stop", true},
        {20, "/a?b", "/a?b&lang=eng", true}, // the trailing addition too
        {22, "anything", "/ptzcmd=0", true},
        {34, "x", "/rev.cgi?Cmd=nav&action=18&drive=", true},
        {41, "x", "/-wvhttp-01-/CameraControl?", true},
        {64, "x", "", true},
        {66, "x", "", true},
        {69, "x", "", true},
        {76, "p=0", "/config/ptz_move_cont.cgi?p=0", true},
        {90, "/ptz.cgi?camera=1&con_move=stop", "/ptz.cgi?camera=1&con_move=stop&speed=20", true},
        {93, "/ptzctrl?act=stop&para=", "/ptzctrl?act=stop&para=", true}, // mended: cleared
        {118, "/cgi-bin/directctrl?UID=u&PAN=0&TILT=0", "/cgi-bin/directctrl?UID=u&PAN=0&TILT=0",
            true},
        {25, "f_CookieValue=&TiltDegree=3", "/goform/CfgPT_SetTilt\nf_CookieValue=&TiltDegree=3",
            true},
        {29, "/cgi/admin/ptctrl.cgi?action=movedegree&Cmd=down&Degree=3",
            "/cgi/admin/ptctrl.cgi?action=movedegree&Cmd=down&Degree=3", true},
    };
    for (const Case& c : cases) {
        PtzState state;
        // Starts with something held, as otherwise a builder that forgets to clear the stop text
        // would look the same as one that clears it.
        state.stopText = QStringLiteral("held");
        // A text on 58690 is what selects the stop form. The pad is the centre, which is why
        // protocol 0, which ignores the text, answers with 320,240.
        const Built b = Build(c.id, ptz::kMove, QString::fromUtf8(c.text), {50, 50}, state);
        EXPECT_EQ(b.request, QString::fromUtf8(c.request)) << c.id;
        EXPECT_EQ(b.stop.isEmpty(), c.cleared) << c.id;
    }
}

// Commands no row names: B (with its trailing addition), or nothing under
// "others: nothing"; and the picture levels some protocols take.
TEST_F(PtzWebCommands, UnnamedCommandsAndLevels)
{
    // One command outside a protocol's named set, or one that sets a picture level, with the
    // request it should give.
    struct Case {
        int id;
        int command;
        const char* request;
    };
    // A level is coded as an offset on the command number, so kBrightness0 + 15 is level 15.
    // Protocol 0 rescales it, 15 giving 9999 and 3 giving 1999. Protocol 51 rescales brightness,
    // with 15 giving 239 and 0 staying 0, but passes the contrast level and the mode through
    // unchanged, each under its own param number.
    const Case cases[] = {
        {13, ptz::kMode50Hz, "/pt/ptctrl.cgi?"},
        {20, ptz::kIrOn, "/cgi-bin/action?&lang=eng"},
        {2, ptz::kIrOff,
            "/PANTILTCONTROL.CGI\nPanSingleMoveDegree=5&TiltSingleMoveDegree=5&PanTiltSingleMove="},
        {63, ptz::kIrOn, ""},
        {90, ptz::kZoomIn, ""},
        {96, ptz::kZoom, ""},
        {26, ptz::kPreset, ""},
        {118, ptz::kMove, ""},
        {11, ptz::kPreset, ""},
        {22, ptz::kMove, ""},
        {0, ptz::kBrightness0 + 15, "/axis-cgi/com/ptz.cgi?camera=1&brightness=9999"},
        {0, ptz::kBrightness0 + 3, "/axis-cgi/com/ptz.cgi?camera=1&brightness=1999"},
        {49, ptz::kContrast0 + 6, "/cgi-bin/encoder?USER=admin&PWD=secret&MOVE=STOP,5,5"},
        {51, ptz::kMode50Hz + 2, "camera_control.cgi?param=3&value=2&user=admin&pwd=secret"},
        {51, ptz::kBrightness0, "camera_control.cgi?param=1&value=0&user=admin&pwd=secret"},
        {51, ptz::kBrightness0 + 15, "camera_control.cgi?param=1&value=239&user=admin&pwd=secret"},
        {51, ptz::kContrast0 + 4, "camera_control.cgi?param=2&value=4&user=admin&pwd=secret"},
    };
    for (const Case& c : cases) {
        // A move goes without a text, because with one it would be taken as a stop request. The
        // others get an empty text, which is different from having none.
        const Built b = Build(c.id, c.command,
            c.command == ptz::kMove ? std::nullopt : std::optional<QString>(QStringLiteral("")));
        if (c.id == 49)
            EXPECT_EQ(
                b.request, QStringLiteral("/cgi-bin/mpeg4?USER=admin&PWD=secret&DIO_OUTPUT=0x06"));
        else
            EXPECT_EQ(b.request, QString::fromUtf8(c.request)) << c.id << " " << c.command;
    }
    // 51 remembers the levels in the camera.
    PtzState state;
    // All three calls share one state. The values are checked only after the last one, so a
    // builder that overwrote a level set by an earlier call would be noticed.
    Build(51, ptz::kBrightness0 + 7, std::nullopt, {}, state);
    Build(51, ptz::kContrast0 + 2, std::nullopt, {}, state);
    Build(51, ptz::kMode50Hz + 1, std::nullopt, {}, state);
    // The remembered value is the plain level, 7, and not the rescaled number that goes into the
    // request.
    EXPECT_EQ(state.brightness, 7);
    EXPECT_EQ(state.contrast, 2);
    EXPECT_EQ(state.mode, 1);
    // 6 clears the stop text at 58693 and 58722; 90 at 58690.
    for (const int command : {ptz::kZoom, ptz::kPreset}) {
        // A new state for each command, with a stop text in place, so that clearing at the preset
        // can't be hidden by the clearing at the zoom.
        PtzState s;
        s.stopText = QStringLiteral("held");
        EXPECT_EQ(Build(6, command, QStringLiteral("1"), {}, s).stop, QString());
    }
}

// The settings are changed step by step and stay changed for everything below, so the order of the
// blocks matters. A new case either belongs where the settings suit it or has to set its own.
TEST_F(PtzWebCommands, EdgeCases)
{
    // "camera=2" is found behind another parameter and takes the place of the default camera=1.
    // The resolution is not passed on.
    m_settings.params = QStringLiteral("resolution=4CIF&camera=2");
    EXPECT_EQ(Build(0, ptz::kPanLeft).request,
        QStringLiteral("/axis-cgi/com/ptz.cgi?camera=2&move=left"));
    // The picture levels use the same base, so they address the chosen camera too.
    EXPECT_EQ(Build(0, ptz::kBrightness0 + 15).request,
        QStringLiteral("/axis-cgi/com/ptz.cgi?camera=2&brightness=9999"));
    // 44 reads the number after "camera=", only past the first character.
    EXPECT_EQ(Build(44, ptz::kMove).request, QStringLiteral("/cgi/control?camid=2"));
    // Now "camera=" is at position 0, which 44 does not count as found, so it falls back to camera
    // 1. The setting remains in force for the later checks of 44.
    m_settings.params = QStringLiteral("camera=3");
    EXPECT_EQ(Build(44, ptz::kMove).request, QStringLiteral("/cgi/control?camid=1"));

    // 46 numbers its presets from zero: the table has preset 3 as p2, and 1 becomes p0. For 0 and
    // -4 the result would be negative and is held at p0.
    for (const char* preset : {"1", "0", "-4"})
        EXPECT_EQ(Build(46, ptz::kPreset, QString::fromLatin1(preset)).request,
            QStringLiteral("/admin/ptctl.cgi?move=p0"))
            << preset;

    // The pad point (25, 75) is left of and below the centre at (50, 50), so the move has two
    // parts. The request takes the pan, to the left by 16.
    const Built pan = Build(29, ptz::kMove, std::nullopt, {25, 75});
    EXPECT_EQ(
        pan.request, QStringLiteral("/cgi/admin/ptctrl.cgi?action=movedegree&Cmd=left&Degree=16"));
    // The tilt, down by 3, is left as the stop text. This lets the automatic stop send the second
    // half of the move, since one command sends one request.
    EXPECT_EQ(
        pan.stop, QStringLiteral("/cgi/admin/ptctrl.cgi?action=movedegree&Cmd=down&Degree=3"));
    // The gap between the two halves, the same 250 ms that follows 29's ordinary pans.
    EXPECT_EQ(pan.delay, 250u);
    // 25: the pan now, the tilt form as the stop.
    m_settings.cookie = QStringLiteral("k1");
    // Twice the pad position of the table's move gives twice its numbers: 349 and 155 at 50 become
    // 698 and 310 at 100. The cookie from the settings fills f_CookieValue, which is empty in the
    // table.
    const Built pan25 = Build(25, ptz::kMove, std::nullopt, {100, 100});
    EXPECT_EQ(pan25.request,
        QStringLiteral("/goform/CfgPT_SetPan\nf_PanDegree=698&f_CookieValue=k1&PanDegree=310"));
    // Only a form body, without a path. The path for the tilt is added when this text comes back
    // as a stop request.
    EXPECT_EQ(pan25.stop, QStringLiteral("f_CookieValue=k1&TiltDegree=115&f_TiltDegree=259"));

    // Preset 3 is command 35 in the table; preset 0 ends up at 31.
    EXPECT_EQ(Build(51, ptz::kPreset, QStringLiteral("0")).request,
        QStringLiteral("decoder_control.cgi?user=admin&pwd=secret&command=31"));

    // The pad's range of 0 to 100 is spread over -10 to 10 for the pan and -5 to 5 for the tilt.
    // The table covers the middle, where 50 gives 0 on both axes; these two calls cover the
    // corners.
    EXPECT_EQ(Build(10, ptz::kMove, std::nullopt, {0, 0}).request,
        QStringLiteral("/cgi-bin/camctrl?pan=-10&tilt=-5"));
    EXPECT_EQ(Build(10, ptz::kMove, std::nullopt, {100, 100}).request,
        QStringLiteral("/cgi-bin/camctrl?pan=10&tilt=5"));

    // 11 from a menu: the held stop, or nothing; from the strip: the move.
    PtzState state;
    // An empty text marks the menu, and a fresh state holds no stop, so there is nothing to send.
    EXPECT_EQ(Build(11, ptz::kPanLeft, QStringLiteral(""), {}, state).request, QString());
    // No text at all marks the strip. This call sends the move and leaves the stop in the shared
    // state for the menu call further down.
    const Built strip = Build(11, ptz::kPanLeft, std::nullopt, {}, state);
    EXPECT_EQ(strip.request, QStringLiteral("motor_control_left?webcamPWD=MainTicket71352"));
    EXPECT_EQ(strip.delay, 500u);
    // Although the command is a tilt up, the request is the stop that the strip press left behind.
    // Sending it uses it up, so another menu command would send nothing again.
    const Built menu = Build(11, ptz::kTiltUp, QStringLiteral(""), {}, state);
    EXPECT_EQ(menu.request, QStringLiteral("motor_control_stop?webcamPWD=MainTicket71352"));
    EXPECT_TRUE(menu.stop.isEmpty());
    // The password comes from the setting.
    m_settings.webcamPassword = QStringLiteral("other pw");
    // The space is escaped on the way into the query, so the setting holds the password as typed.
    EXPECT_EQ(
        Build(11, ptz::kMove).request, QStringLiteral("motor_control_center?webcamPWD=other%20pw"));

    // The UID is what stands between "UID=" and the next "?", here "abc"; the rest of the path is
    // dropped.
    m_settings.path = QStringLiteral("/cgi-bin/mjpeg?UID=abc?x=1");
    EXPECT_EQ(Build(118, ptz::kPreset, QStringLiteral("2")).request,
        QStringLiteral("/cgi-bin/camctrlid?UID=abc&PRESET=2"));

    // A name instead of a number: the preset text is passed on as written, with the space escaped
    // so that it doesn't end the path in the request line.
    EXPECT_EQ(Build(3, ptz::kPreset, QStringLiteral("Front door")).request,
        QStringLiteral("/cgi-bin/recall.cgi?recall=Front%20door"));
    // A preset name never splits or cuts a request; "+" and "%" stay.
    EXPECT_EQ(Build(15, ptz::kPreset, QStringLiteral("a#b\r\nX: y")).request,
        QStringLiteral("/ptz.cgi?gotoserverpresetname=a%23b%0D%0AX:%20y"));
    // The "%20" in the name is kept and not turned into "%2520", so names that are stored already
    // escaped still work. The accented letter becomes its two UTF-8 bytes.
    EXPECT_EQ(Build(37, ptz::kPreset, QStringLiteral("a+b%20c\u00e9")).request,
        QStringLiteral("/cgi-bin/viewer/recall.cgi?recall=a+b%20c%C3%A9"));
    // The cookie is escaped in the same way when it goes into a form body: the line break arrives
    // as "%0D%0A" inside the value.
    m_settings.cookie = QStringLiteral("x\r\ny");
    EXPECT_EQ(Build(25, ptz::kPreset, QStringLiteral("1")).request,
        QStringLiteral("/goform/CfgPT_SetPos\nf_LOCATION_NUM=1&f_CookieValue=x%0D%0Ay"));

    // 22's zooms wait 250 ms; 101's zooms have their own stop.
    EXPECT_EQ(Build(22, ptz::kZoomIn).delay, 250u);
    // A pan on 101 is ended with continuouspantiltmove=0,0, which names the pan and tilt speeds
    // only, so a zoom has to leave a request for the zoom speed.
    EXPECT_EQ(Build(101, ptz::kZoomOut).stop,
        QStringLiteral("/cgi-bin/com/ptz.cgi?continuouszoommove=0"));
    // 76's tilts and zooms stop their own axis.
    EXPECT_EQ(Build(76, ptz::kTiltDown).stop, QStringLiteral("t=0"));
    EXPECT_EQ(Build(76, ptz::kZoomIn).stop, QStringLiteral("z=0"));
    // 44's other commands start with an empty stop text.
    PtzState held;
    // A preset on 44 sets no stop of its own. The old one must still go, or the automatic stop
    // would later send a request belonging to an earlier command.
    held.stopText = QStringLiteral("held");
    EXPECT_EQ(Build(44, ptz::kPreset, QStringLiteral("1"), {}, held).stop, QString());
    // camid is 1 because the params are still "camera=3", with the name at the very start. The
    // stop repeats the moving axis with speed 0, so a tilt ends with rtilt where a pan ends with
    // rpan.
    EXPECT_EQ(Build(44, ptz::kTiltUp).stop,
        QStringLiteral("/cgi/control?camid=1&cmd=rtilt&point_no=-1&speed=0"));

    // 71: the cookie carries the user, password and host.
    m_settings.user = QStringLiteral("u s");
    // The "#" is chosen because the cookie's ID field uses the same character, escaped as "%23",
    // to separate its parts. In "p%23%23N2" the first "%23" belongs to the password and the second
    // starts the next part.
    m_settings.password = QStringLiteral("p#");
    // 71 puts the credentials into a header, which the request text of the table doesn't show, so
    // this is where their form is checked.
    const Built going = Build(71, ptz::kPanLeft);
    EXPECT_TRUE(going.headers.startsWith(
        QStringLiteral("Cookie: Wdcztiqm=8621969672287; nchannel=1; "
                       "ID=u%20s%23N1p%23%23N210.0.0.9%23N3sz160sa120sb116sc0; "
                       "Puname=u%20s; Ppasswd=p%23; Purl=10.0.0.9; Llan=0;")))
        << going.headers.toStdString();
    // Together with the check of the beginning, this pins both ends of the cookie and leaves the
    // middle open.
    EXPECT_TRUE(going.headers.endsWith(QStringLiteral("devicetype=3; legible=0")));
}

// The random parts, against the same seeded sequence drawn here.
TEST_F(PtzWebCommands, RandomPartsAndClock)
{
    // A second generator that runs in step with the fixture's. It works only while this test draws
    // exactly as many numbers, in the same order, as the builders do. A new Build of a protocol
    // that draws needs matching calls of next(), or everything after it fails.
    ConnectionRandom expected;
    expected.Seed(5);
    const auto next = [&] { return expected.Next(); };
    // Six decimals with a ".", the format the fractional random parts are expected in.
    const auto six = [](double v) { return QString::number(v, 'f', 6); };

    // The declarators are evaluated from left to right, so a is surely the first draw. Two calls
    // of next() as function arguments would have no fixed order.
    int a = next(), b = next();
    // The two draws are written one after the other: 12 and 345 would give dummy=12345. In the
    // table a single "*" covers both.
    EXPECT_EQ(Build(5, ptz::kPanLeft).request,
        QStringLiteral("/control.cgi?cont_2=1&ok+dummy.htm&dummy=%1%2").arg(a).arg(b));
    a = next();
    b = next();
    // 32 uses two fractions with different divisors, 32767 for the first and 65535 for the second.
    // The arg call with two values fills the two lowest markers, %1 and %2, so the "%20" of the
    // escaped name stays as it is.
    EXPECT_EQ(Build(32, ptz::kPreset, QStringLiteral("x y")).request,
        QStringLiteral("/ptz.cgi?gotoserverpresetname=x%20y&random=%1&speed=20&random=%2")
            .arg(six(a / 32767.0), six(b / 65535.0)));
    // One draw, printed as a plain integer.
    a = next();
    // Qt sees place markers in the escaped JSON as well, such as the %2 of "%2C" and the %3 of
    // "%3A". One arg call replaces only the lowest, %1, and leaves them alone; a second one would
    // damage the body.
    EXPECT_EQ(Build(47, ptz::kTiltUp).request,
        QStringLiteral(
            "/cgi-bin/"
            "setGPIO.cgi?preventCache=%1\ndata=%7B%22command%22%3A1%2C%22duration%22%3A250%7D")
            .arg(a));
    // One draw as a fraction of 65535, since 56 has a single random part.
    a = next();
    EXPECT_EQ(Build(56, ptz::kPanRight).request,
        QStringLiteral("/pt/ptctrl.cgi?mv=R,5,5&ts=%1").arg(six(a / 65535.0)));
    // These protocols use the product of two draws as their number. The loop takes them in turn
    // from the one sequence, so the order of the list doesn't matter, but each entry must draw
    // exactly twice.
    for (const auto& [id, prefix] : std::vector<std::pair<int, QString>> {
             {63, QStringLiteral("/pda_control_hide.cgi?Cam=1&funnc=3&_=")},
             {70, QStringLiteral("/cgi-bin/camctrl/eCamCtrl.cgi?stream=0&move=left&_=")},
             {75, QStringLiteral("/api/param?camera.motion.pan=+5.00&_=")},
             {78, QStringLiteral("/cgi-bin/opecmd.cgi?ope=1&")},
             {88, QStringLiteral("/cgi-bin/camctrl/camctrl.cgi?stream=0&move=left&_=")}}) {
        a = next();
        b = next();
        // The product is an int on both sides and is printed in decimal, without any fraction.
        EXPECT_EQ(Build(id, ptz::kPanLeft).request, prefix + QString::number(a * b)) << id;
    }
    // Nothing drawn for an empty request.
    EXPECT_EQ(Build(63, ptz::kPreset, QStringLiteral("1")).request, QString());
    // This is the real check that the empty request drew nothing: had 63 taken a number, the
    // fixture's sequence would be ahead and these two draws would no longer match.
    a = next();
    b = next();
    EXPECT_EQ(Build(5, ptz::kPanLeft).request,
        QStringLiteral("/control.cgi?cont_2=1&ok+dummy.htm&dummy=%1%2").arg(a).arg(b));

    // The clock value itself goes into the request in decimal, with no random draw involved.
    m_now = 987654;
    EXPECT_EQ(Build(8, ptz::kTiltDown).request,
        QStringLiteral("/admin/cgi-bin/pantiltapi.cgi?cont_2=8&id=987654"));

    // 58's counter is the program's: two cameras (two tables) share it.
    PtzProtocolTable other;
    // A second set of builders made from the same random source, standing for another camera.
    RegisterWebCommandProtocols(other, m_random);
    // The 5 is the length of "&cnt=", so the text after it is the number. The counter is the last
    // parameter of the path, which lets toInt read all the rest.
    const auto count = [](const QString& path) {
        return path.mid(path.lastIndexOf(QStringLiteral("&cnt=")) + 5).toInt();
    };
    // Only the differences are checked. The absolute value depends on how often 58 was built
    // before, by other tests in the same process too.
    const int first = count(Build(58, ptz::kPanLeft).request);
    PtzCall call;
    call.command = ptz::kPanLeft;
    PtzState state;
    PtzRequest request;
    // Called directly instead of through Build, which uses the fixture's own table.
    other.Find(58)->build(call, state, request);
    EXPECT_EQ(count(request.path), first + 1);
    // Back at the first table the count goes on from the other one's value. With a counter for
    // each table this would be first + 1.
    EXPECT_EQ(count(Build(58, ptz::kTiltUp).request), first + 2);
}

// The parser skips leading blanks, takes one optional sign and reads digits up to the first other
// character.
TEST(PtzWebHelpers, ReadNumber)
{
    // Text without a number gives 0 rather than an error, also when a blank separates the sign
    // from the digits as in "- 3". Values too big for an int stop at its limits instead of
    // wrapping round. "12.9" ends at the point and gives 12.
    const std::pair<const char*, int> cases[] = {{"42", 42}, {"  \t-17x", -17}, {"+8", 8},
        {"x5", 0}, {"", 0}, {"12.9", 12}, {"99999999999", std::numeric_limits<int>::max()},
        {"-99999999999", std::numeric_limits<int>::min()}, {"- 3", 0}, {"0003", 3}};
    for (const auto& [text, value] : cases)
        EXPECT_EQ(ptzweb::ReadNumber(QString::fromLatin1(text)), value) << text;
}

// The helper escapes what would break a request line or isn't ASCII: blanks, "#", control
// characters, DEL and the UTF-8 bytes of other letters.
TEST(PtzWebHelpers, RequestText)
{
    // "a+b%2F&c=d" comes back unchanged: the separators and existing escapes are the caller's own
    // business, so this helper doesn't suit a password, where "&", "+" and "%" have to be escaped.
    const std::pair<const char*, const char*> cases[]
        = {{"Front door", "Front%20door"}, {"a#b", "a%23b"}, {"l1\r\nl2", "l1%0D%0Al2"},
            {"a+b%2F&c=d", "a+b%2F&c=d"}, {"\xc3\xa9", "%C3%A9"}, {"tab\t\x7f", "tab%09%7F"}};
    for (const auto& [text, escaped] : cases)
        EXPECT_EQ(ptzweb::RequestText(QString::fromUtf8(text)), QString::fromLatin1(escaped))
            << text;
}

// Numbers print with "." under a decimal-comma locale.
TEST_F(PtzWebCommands, FormattingIgnoresTheLocale)
{
    // A default-constructed QLocale is the current default, kept here to be put back at the end.
    const QLocale before;
    // German writes 0,5, so any number formatted through the default locale would show up with a
    // comma.
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
    // The C library's setting is separate from Qt's. setlocale returns null when the system lacks
    // this locale, and then only the Qt half is put to the test.
    const bool cLocale = std::setlocale(LC_NUMERIC, "de_DE.UTF-8") != nullptr;
    EXPECT_EQ(ptzweb::FixedSix(0.5), QStringLiteral("0.500000"));
    // Four characters wide with one decimal, filled with blanks on the left: "7.1" gets one blank.
    // The width is a minimum, so "-180.0" in the next check is not cut.
    EXPECT_EQ(ptzweb::Width4OneDecimal(7.125), QStringLiteral(" 7.1"));
    EXPECT_EQ(ptzweb::Width4OneDecimal(-180), QStringLiteral("-180.0"));
    // The pad's x of 5 gives a pan of 3.6 * (5 - 50) = -162, and a y of 100 gives the full tilt of
    // 180.
    EXPECT_EQ(Build(9, ptz::kMove, std::nullopt, {5, 100}).request,
        QStringLiteral("/ptz.cgi?id=admin&passwd=secret&tilt=180.0&pan=-162.0"));
    // The filling blank is escaped in the request, so "%207.1" is " 7.1" and "%200.0" is " 0.0".
    // It must not be read as 207.1.
    EXPECT_EQ(Build(9, ptz::kMove, std::nullopt, {50, 5}).request,
        QStringLiteral("/ptz.cgi?id=admin&passwd=secret&tilt=%207.1&pan=%200.0"));
    // The value is random, so only its start is checked: a zero followed by a point.
    EXPECT_TRUE(Build(32, ptz::kPreset, QStringLiteral("p"))
                    .request.contains(QStringLiteral("&random=0.")));
    EXPECT_TRUE(Build(56, ptz::kMove).request.contains(QStringLiteral("&ts=0.")));
    // Put back only if it was changed. Both settings are global to the process, and a decimal
    // comma left behind would affect the tests that run afterwards.
    if (cLocale)
        std::setlocale(LC_NUMERIC, "C");
    QLocale::setDefault(before);
}

// Every protocol's moves and preset at the scripted HTTP camera, with a user
// and password that must be encoded.
class PtzWebWireIntegration : public ::testing::Test {
protected:
    // Sets up a camera as the program would find it: address, port and credentials under the
    // camera's registry key, with the scripted server listening at that address.
    void SetUp() override
    {
        // Must come first, since the port written to the registry below is only known once the
        // server runs. When it fails, gtest skips the test body.
        ASSERT_TRUE(m_server.Start()) << m_server.Error().toStdString();
        SetRegString(
            kRegistryRoot, kPtzCameraKey, QStringLiteral("127.0.0.1"), QStringLiteral("ip"));
        SetRegDword(kRegistryRoot, kPtzCameraKey, QStringLiteral("ip_port"), m_server.Port());
        // Stored as typed, not encoded. Turning it into the form for the wire is the code under
        // test.
        SetRegString(kRegistryRoot, kPtzCameraKey, kUser, QStringLiteral("ipid"));
        SetRegString(kRegistryRoot, kPtzCameraKey, kPassword, QStringLiteral("ippw"));
        // Any seed would do, because the random parts are matched by "*" in this fixture.
        m_source.Seed(9);
        RegisterWebCommandProtocols(m_table, m_random);
    }

    // A real HTTP client behind the interface the camera hands out, in place of the scripted
    // FakePtzHttp, so requests pass through actual encoding and sockets.
    static std::shared_ptr<IPtzHttp> Client()
    {
        auto client = std::make_shared<CHttpClient>();
        // EXPECT because the function returns a value. If the session doesn't open, the requests
        // that follow fail as well and the counts in the tests don't add up.
        EXPECT_EQ(client->OpenSession(), zk::S_OK);
        client->SetTimeout(HttpTimeout::Send, 10000);
        client->SetTimeout(HttpTimeout::Receive, 10000);
        return MakePtzHttp(client);
    }

    // The "&" would start a new parameter and the blank would end the path if they were sent
    // unescaped.
    const QString kUser = QStringLiteral("u&s er");
    // Covers characters that preset texts may keep, "+" and "%", along with "#", a blank and a
    // letter outside ASCII.
    const QString kPassword = QStringLiteral("p#+%w \u00e9");
    // Written out by hand and not computed with the program's encoder, as a mistake there would
    // otherwise appear on both sides and go unnoticed.
    const QString kUserOnWire = QStringLiteral("u%26s%20er");
    const QString kPasswordOnWire = QStringLiteral("p%23%2B%25w%20%C3%A9");

    TempDataRoot m_root;
    // Holds the server's request log, which contains the credentials, apart from m_root, whose
    // files are searched for the password. It is declared before the server because the log's path
    // is taken from it.
    QTemporaryDir m_dir;
    ScriptServer m_server {m_dir.filePath(QStringLiteral("requests.log"))};
    // Moves on only through Advance, so the delay before a stop takes no real time.
    zk::TestClock m_clock {1000};
    ConnectionRandom m_source;
    PtzRandom m_random {m_source};
    PtzProtocolTable m_table;
    // The pad position that the dispatchers read for a move. It can be set after a dispatcher has
    // been made.
    PtzPadPosition m_pad;
};

// Sends pans, tilts and the preset of every table protocol through real dispatchers and compares
// what the server saw, in order, with the same rows the builder test uses. It then checks the
// silent protocol and that the password was not left in logs or files.
TEST_F(PtzWebWireIntegration, MovesAndPresetOfEveryProtocol)
{
    FakePtzCamera camera(m_clock, Client());
    // What one command should have produced, still in the table's form of path, "\n" and body,
    // with the credentials filled in.
    struct Sent {
        int id;
        int command;
        QString expected;
    };
    std::vector<Sent> sent;
    for (const Row& row : Rows()) {
        for (const int id : row.ids) {
            // The indexes into kColumns for the four directions and the preset. The centre move
            // and the zooms are covered by the builder test alone.
            for (const size_t column : {0, 1, 2, 3, 8}) {
                // A fresh camera state each time: a strip press (no text)
                // would otherwise wait for its release.
                PtzDispatcher dispatcher(camera, id, m_table, m_pad);
                const int command = kColumns[column];
                // The dispatcher must have sent the request by the time this returns: nothing here
                // waits before the next command or before the log is read.
                dispatcher.Command(command,
                    command == ptz::kPreset ? std::optional<QString>(QStringLiteral("3"))
                                            : std::nullopt);
                const QString expected = Fill(row.requests[column], kUserOnWire, kPasswordOnWire);
                // An empty entry means no request, so it isn't put on the list. Should the
                // protocol send one all the same, the totals below differ.
                if (!expected.isEmpty())
                    sent.push_back({id, command, expected});
            }
        }
    }
    const std::vector<SeenRequest> requests = m_server.Requests();
    // Fatal, because the loop indexes both lists in parallel. It also shows that a dispatcher
    // going away doesn't send the stop it still holds, as that would be an extra request.
    ASSERT_EQ(requests.size(), sent.size());
    for (size_t i = 0; i < sent.size(); ++i) {
        const SeenRequest& r = requests[i];
        const int id = sent[i].id;
        QString expected = sent[i].expected;
        // A path without its leading "/" arrives with one.
        if (!expected.startsWith(u'/'))
            expected.prepend(u'/');
        // Everything before the first "\n" is the path with its query, the rest is the body. -1
        // means there is no body, and the request has to be a GET.
        const qsizetype split = expected.indexOf(u'\n');
        const QString path = split < 0 ? expected : expected.left(split);
        EXPECT_TRUE(Matches(path, r.path))
            << id << " " << sent[i].command << "\n  expected " << path.toStdString()
            << "\n  got      " << r.path.toStdString();
        EXPECT_EQ(r.method, split < 0 ? QStringLiteral("GET") : QStringLiteral("POST")) << id;
        if (split >= 0) {
            // Compared exactly, not through Matches, so a "*" in a body would be taken literally.
            // So far the table has them in paths only.
            EXPECT_EQ(QString::fromUtf8(r.body), expected.mid(split + 1)) << id;
        }
        // 71 sends the credentials in its cookie, where the comparison of path and body can't see
        // them.
        if (id == 71) {
            const std::vector<QString> cookie = r.Values(QStringLiteral("Cookie"));
            // One header and no more: a second Cookie line would leave it to the camera which one
            // counts. Fatal, as the next line reads the first entry.
            ASSERT_EQ(cookie.size(), 1u);
            // Both values go in with a single arg call, so the "%26" and "%20" of the user are not
            // mistaken for further place markers. Purl is the address from the registry.
            EXPECT_TRUE(cookie[0].contains(QStringLiteral("Puname=%1; Ppasswd=%2; Purl=127.0.0.1;")
                                               .arg(kUserOnWire, kPasswordOnWire)));
        }
    }
    // The baseline for the silent protocol; the server's list keeps growing for as long as the
    // test runs.
    const size_t seen = requests.size();
    // 62 sends nothing for any command.
    PtzDispatcher silent(camera, ptz::kSilentProtocol, m_table, m_pad);
    // Every column gets a text, whether it needs one or not, so a move arrives as a stop request,
    // and even that must send nothing.
    for (const int command : kColumns)
        silent.Command(command, QStringLiteral("3"));
    EXPECT_EQ(m_server.Requests().size(), seen);

    // The password is in no log line and no file of the data root.
    for (const auto& [line, level] : camera.Logs()) {
        // Searched for as typed and, below, as encoded, since a log line could quote either a
        // setting or a whole request.
        EXPECT_FALSE(line.contains(kPassword)) << line.toStdString();
        EXPECT_FALSE(line.contains(kPasswordOnWire)) << line.toStdString();
    }
    // Hidden files and subdirectories are included, so the search covers all regular files the run
    // left under the root.
    QDirIterator files(m_root.path(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (files.hasNext()) {
        QFile f(files.next());
        // A file that can't be opened ends the test as a failure; skipping it would let the search
        // pass without having looked inside.
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        const QByteArray bytes = f.readAll();
        // Looks for the encoded form, the one that occurs in request texts.
        EXPECT_FALSE(bytes.contains(kPasswordOnWire.toUtf8())) << f.fileName().toStdString();
    }
}

// The hostile preset name reaches the camera as one request line.
TEST_F(PtzWebWireIntegration, PresetNamesNeverSplitARequest)
{
    FakePtzCamera camera(m_clock, Client());
    // Protocols that put the preset text into the query of a GET as it comes, without reading it
    // as a number.
    for (const int id : {3, 15, 23, 117}) {
        PtzDispatcher dispatcher(camera, id, m_table, m_pad);
        // Sent unescaped, the "#" would cut off the rest as a fragment, and the line break would
        // end the request line and make "X: y" a header.
        dispatcher.Command(ptz::kPreset, QStringLiteral("a#b\r\nX: y"));
    }
    const std::vector<SeenRequest> requests = m_server.Requests();
    // One request for each protocol. A name that broke a request in two could also change this
    // number.
    ASSERT_EQ(requests.size(), 4u);
    for (const SeenRequest& r : requests) {
        EXPECT_TRUE(r.path.contains(QStringLiteral("a%23b%0D%0AX:%20y"))) << r.path.toStdString();
        // Looks at the same thing from the other side: the escaped text is in the path, and the
        // server saw no header named X.
        EXPECT_TRUE(r.Values(QStringLiteral("X")).empty());
    }
}

// The automatic stop carries 29's second half: the pan, then its tilt after the delay.
TEST_F(PtzWebWireIntegration, TwoPartMoveThroughTheStop)
{
    // Plays through the dispatcher what EdgeCases checks on the builder alone: the held stop text
    // has to come back into protocol 29 and leave as a complete request.
    FakePtzCamera camera(m_clock, Client());
    PtzDispatcher dispatcher(camera, 29, m_table, m_pad);
    // Set after the dispatcher was made and before the command, which takes the position at the
    // time it runs.
    m_pad.Set({25, 75});
    // No text, so this is a move to the pad point; with a text it would be a stop request.
    dispatcher.Command(ptz::kMove, std::nullopt);
    std::vector<SeenRequest> requests = m_server.Requests();
    // Only the pan has gone out so far. The tilt waits as the stop text.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].path,
        QStringLiteral("/cgi/admin/ptctrl.cgi?action=movedegree&Cmd=left&Degree=16"));
    // The automatic stop, 250 ms later on the camera's clock.
    m_clock.Advance(250);
    // Called by hand, because the fake camera's ArmStopTimer only records the delay and never
    // fires.
    dispatcher.AutoStop();
    // The first list is a copy taken before the stop, so the log has to be read again.
    requests = m_server.Requests();
    EXPECT_EQ(requests.back().path,
        QStringLiteral("/cgi/admin/ptctrl.cgi?action=movedegree&Cmd=down&Degree=3"));
    // The tilt used up the stop text, so a further automatic stop has no third part to send.
    EXPECT_TRUE(dispatcher.State().stopText.isEmpty());
}

} // namespace
