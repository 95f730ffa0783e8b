/*
 * Looks up the starting request templates for a model code and copies them over the user's current
 * ones. The data sits in a constant table whose rows serve one or more codes; a second table,
 * computed from it by the compiler, leads from a code straight to its row. DefaultsOfModel turns
 * the row into fields that say either "keep" or "set to this text", and ApplyModelDefaults carries
 * those out on the caller's templates. Placeholders such as {XRES} pass through as plain text;
 * nothing is expanded here.
 */
#include "sources/CameraModelDefaults.h"

#include <array>
#include <cstddef>

namespace {

// nullptr: the row keeps the field; "": the row clears it.
constexpr const char* kKeep = nullptr;
// Formats are numbered from 0 and several rows do set format 0, so "keep" needs a value outside
// that range. It must stay equal to the initial value of ModelDefaults::audioFormat: the fallback
// for codes without a row leaves that initial value in place, and ApplyModelDefaults compares it
// with this constant.
constexpr int kKeepFormat = -1;

// One set of defaults and the codes that share it. The texts are pointers to string literals,
// which live as long as the program, so a row owns nothing and the whole table can be a
// compile-time constant.
struct Row {
    // How many entries of `ids` are in use. The rest of the array is filled with zeros, and 0 is a
    // real model code, so the end of the list cannot be told from the entries themselves. Change
    // it together with the list.
    size_t count;
    // The size fits the longest row, the one that starts with model 35 and names 25 codes. A
    // longer list does not compile; raise the size or put the remaining codes in a second row with
    // the same texts.
    std::array<short, 25> ids;
    // The three texts follow the same keep-or-clear rule independently of each other. The row of
    // model 32, for example, keeps the video path, clears the parameters and the audio path, and
    // sets format 0.
    const char* videoPath;
    const char* params;
    const char* audioPath;
    int audioFormat;
};

// Models that share their defaults share a row. The templates are stored as
// the camera client expands them: {XRES}, {YRES}, {FRATE}, {FTIME}, {RND},
// {UID}, {id}, {pw}, {AUTH64}, {ID64}, {PW64}, {CAMNO}, and the printf
// fields of the few templates that carry them.
// clang-format off
constexpr Row kRows[] = {
    {4, {0, 46, 115, 192}, "/jpg/image.jpg", "", kKeep, kKeepFormat},
    {3, {1, 3, 12}, "/GetData.cgi", "", kKeep, kKeepFormat},
    {3, {2, 29, 79}, "/", "", "", kKeepFormat},
    {1, {4}, "/cgi-bin/nphContinuousServerPush?Resolution={XRES}x{YRES}", "Quality=Standard", "/rtpOverHttp?Url=nphMpeg4/g726-nil", 4},
    {10, {5, 6, 7, 119, 151, 223, 271, 273, 290, 343}, "/img/video.asf", "", kKeep, 1},
    {3, {8, 62, 206}, "/mjpg/video.mjpg", "", "/axis-cgi/audio/receive.cgi", 7},
    {5, {9, 42, 319, 331, 351}, "/video.cgi", "", "", 1},
    {10, {10, 13, 20, 66, 76, 179, 194, 231, 241, 251}, "", "", "", 1},
    {4, {11, 110, 132, 225}, "", "", kKeep, 1},
    {2, {14, 148}, "/video.cgi", "Resolution={XRES}x{YRES}&Quality=Standard", "", kKeepFormat},
    {1, {15}, "/axis-cgi/mjpg/video.cgi", "camera=1&resolution={XRES}x{YRES}", "/axis-cgi/audio/receive.cgi", 7},
    {7, {16, 52, 56, 126, 205, 207, 305}, "/mjpeg.cgi", "", "/audio.cgi", 1},
    {1, {17}, "/goform/video3", "", "/goform/audio3", 1},
    {3, {18, 150, 256}, "/test.cmp", "", "", 3},
    {2, {19, 40}, "/cgi-bin/getimage.cgi", "", "/cgi-bin/getaudio.cgi", 0},
    {1, {21}, "/getstream.cgi?%02x51C3DF28E6A0B&582730164927305&%s&%s&0&1&1&0&20", "", kKeep, kKeepFormat},
    {1, {22}, "/admin/cgi-bin/getstream.cgi?%s&%s&%s&%s&0&1&1&0&20000", "", "/admin/cgi-bin/getstream.cgi?%s&%s&%s&%s&1&1&1&0&60000", 1},
    {1, {23}, "/-wvhttp-01-/GetOneShot", "", kKeep, kKeepFormat},
    {1, {24}, "/cgi-bin/nph-pushl.cgi", "1", kKeep, kKeepFormat},
    {1, {25}, "/still.jpg", "", kKeep, kKeepFormat},
    {1, {26}, "/video.mjpg", "", kKeep, kKeepFormat},
    {1, {27}, "/push.jpg", "", kKeep, kKeepFormat},
    {1, {28}, "/control/faststream.jpg", "", kKeep, kKeepFormat},
    {9, {30, 135, 183, 201, 264, 314, 339, 346, 357}, "/", "", "", 7},
    {4, {31, 103, 159, 160}, "/cgi-bin/Stream?Video?Acc={id}?Pwd={pw}?webcamPWD=MainTicket71352", "", kKeep, kKeepFormat},
    {1, {32}, kKeep, "", "", 0},
    {4, {33, 57, 161, 249}, "/GetData.cgi", "Status=1&Resolution={XRES}x{YRES}&Quality=Standard", "/GetAudioData.cgi?Format=Pcm", 1},
    {4, {34, 39, 55, 164}, "/cgi-bin/Stream?Video", "", kKeep, kKeepFormat},
    {25, {35, 118, 121, 136, 142, 154, 199, 200, 204, 255, 265, 272, 275, 277, 293, 297, 300, 317, 322, 324, 328, 330, 334, 336, 359}, "", "", "", 4},
    {1, {36}, "/video.cgi?mode=HTTP&Resolution={XRES}x{YRES}&id={id}&passwd={pw}", "", "", kKeepFormat},
    {1, {37}, "/cgi-bin/camera?Session=0&PAGE={RND}", "", kKeep, kKeepFormat},
    {2, {38, 162}, "/cgi-bin/video.jpg", "", kKeep, kKeepFormat},
    {1, {41}, "/snapshot.cgi", "", kKeep, kKeepFormat},
    {5, {43, 53, 94, 129, 187}, "/jpg/image.jpg", "", "", kKeepFormat},
    {3, {44, 155, 156}, "", "", "", 1},
    {3, {45, 60, 90}, "/cgi-bin/video.jpg", "size=3&quality=3&cam=1", kKeep, kKeepFormat},
    {1, {47}, "/image.cgi?id=guest&passwd=plume&mode=http", "", kKeep, kKeepFormat},
    {5, {48, 91, 102, 232, 311}, "/stream.av", "", "", 2},
    {1, {49}, "/mpeg4", "", "/audio", 7},
    {4, {50, 111, 141, 248}, "/live/mpeg4", "", "", 7},
    {1, {51}, "/img/mjpeg.cgi?Speed={FRATE}", "", "", 2},
    {9, {54, 96, 104, 123, 137, 178, 254, 257, 267}, "/live.sdp", "", "", 1},
    {1, {58}, "/", "", "", 1},
    {10, {59, 64, 65, 75, 80, 122, 163, 230, 283, 326}, "/cgi/mjpg/mjpeg.cgi", "", "/cgi/audio/audio.cgi?type=PCM", 1},
    {1, {61}, "/mjpeg.cgi?0", "", kKeep, kKeepFormat},
    {8, {63, 73, 87, 88, 89, 93, 133, 195}, "/vdata.v", "", "", 2},
    {1, {67}, "/__live.jpg?{RND}&&{ID64}&{PW64}", "", "/__live.wav?null&&{ID64}&{PW64}", 0},
    {1, {68}, "/stream.jpg", "", kKeep, kKeepFormat},
    {1, {69}, "/img/mjpeg.cgi?&Speed={FRATE}", "", "", 4},
    {2, {70, 157}, "/goform/video2", "", "/goform/audio2", 1},
    {1, {71}, "/Stream/Control", "", "", 4},
    {1, {72}, "/axis-cgi/mjpg/video.cgi?resolution={XRES}x{YRES}", "", "/axis-cgi/audio/receive.cgi", 7},
    {1, {74}, "/image", "", "/audio", 7},
    {2, {77, 99}, "/cgi-bin/nphContinuousServerPush?Resolution={XRES}x{YRES}", "Quality=Standard", "/nphAudio?Mode=Mixed", 4},
    {2, {78, 172}, "/Getvideo.cgi?Cookie=", "", "", kKeepFormat},
    {1, {81}, "/getimage", "camera=1&fmt=full", "", kKeepFormat},
    {2, {82, 120}, "/cgi-bin/sf.cgi", "", "", kKeepFormat},
    {2, {83, 105}, "/video.mjpg", "", "", kKeepFormat},
    {4, {84, 114, 127, 296}, "/video.mjpg", "cam=1&camera=1&size=&quality=0", "", kKeepFormat},
    {1, {85}, "/cgi-bin/getimage?java=1", "", "", kKeepFormat},
    {4, {86, 113, 174, 196}, "/video.mp4", "", "", 7},
    {1, {92}, "", "", "", 1},
    {1, {95}, "/cgi-bin/guest/Video.cgi?media=MJPEG", "", "", kKeepFormat},
    {3, {97, 138, 240}, "/video.mp4", "", "", 7},
    {2, {98, 112}, "", "", "", 1},
    {1, {100}, "/goform/capture", "", "/goform/audio2", 1},
    {2, {101, 292}, "/GetData.cgi?Status=1", "", "/user/cgi-bin/getstream.cgi?%s&%s&%s&%s&1&1&1&0&60000", 1},
    {3, {106, 289, 347}, "/videostream.cgi", "", "", kKeepFormat},
    {1, {107}, "/mjpeg.cgi", "", "/audio.cgi", 1},
    {3, {108, 147, 198}, "/mpeg4/media.amp", "resolution=vga", "", 4},
    {3, {109, 153, 169}, "/video/ACVS.cgi", "profileid=1", "/audio/ACAS.cgi", 1},
    {1, {116}, "/imgstreams/nbEyeEnc_0_CAMERA/VGA/campic.jpg?interval={FTIME}", "", "", kKeepFormat},
    {1, {117}, "/webcam", "", "", 0},
    {1, {124}, "/cam1/mpeg4", "", "", kKeepFormat},
    {2, {125, 184}, "/cgi-bin/downstream.cgi?SID=0", "", "", 1},
    {1, {128}, "/axis-media/media.amp?videocodec=mpeg4", "", "", 7},
    {1, {130}, "/mpeg4/media.amp", "resolution=vga", "", 4},
    {1, {131}, "/rtpOverHttp?Url=nphMpeg4/nil-{XRES}x{YRES}", "", "/rtpOverHttp?Url=nphMpeg4/g726-nil", 4},
    {1, {134}, "/img/video.mjpeg", "", "", 1},
    {3, {139, 217, 234}, "/video.cgi", "", "/audio.cgi", 1},
    {1, {140}, "/nphMotionJpeg?Resolution={XRES}x{YRES}&Quality=Clarity", "", "/rtpOverHttp?Url=nphMpeg4/g726-nil", 4},
    {1, {143}, "/cgi-bin/cameraid?UID={UID}&PAGE={RND}", "", "", kKeepFormat},
    {1, {144}, "/cgi-bin/Stream?Video", "", "", kKeepFormat},
    {1, {145}, "/cgi/mpeg4/mpeg4.cgi", "", "", 0},
    {1, {146}, "/GetStream.cgi?Video=0", "", "/GetStream.cgi?Audio=0", 1},
    {1, {149}, "/mjpg/video.mjpg", "", "", kKeepFormat},
    {1, {152}, "{543DAD91-B0F3-4561-B860-D22F935674EF}", "", "", kKeepFormat},
    {1, {158}, "/img/mjpeg.cgi?Speed={FRATE}", "", "", 4},
    {5, {165, 166, 167, 168, 252}, "/video.mp4", "", "", 7},
    {4, {170, 180, 306, 310}, "/cgi/mpeg4/mpeg4.cgi", "", "/cgi/audio/audio.cgi?type=PCM", 1},
    {1, {171}, "/record/current.jpg?rand={RND}", "", "", kKeepFormat},
    {1, {173}, "/mjpeg", "res=full&x0=0&y0=0&x1={XRES}&y1={YRES}&quality=15&doublescan=0&fps={FRATE}&id={RND}", "", kKeepFormat},
    {1, {175}, "/cgi-bin/fwstream.cgi", "ServerId=0&AppKey=0x5e31d7c2&CameraId=1&PauseTime=0&FwCgiVer=0x0001", "", 0},
    {1, {176}, "/img.jpg", "", "", kKeepFormat},
    {1, {177}, "/pda.cgi?user={id}&password={pw}&page=image&cam=1", "", "", kKeepFormat},
    {1, {181}, "/snap.jpg", "JpegSize=M&JpegCam=1&count={RND}", kKeep, kKeepFormat},
    {1, {182}, "/video/mjpg.cgi", "profileid=2", "/audio/ACAS.cgi", 1},
    {1, {185}, "/cgi-bin/cmd/system?GET_STREAM", "", "", kKeepFormat},
    {2, {186, 280}, "/nphMotionJpeg?Resolution={XRES}x{YRES}", "Quality=Standard", "/nphAudio?Mode=Mixed", 4},
    {1, {188}, "/now.jpg?snap=spush?ds=1?dummy={RND}", "", "", kKeepFormat},
    {1, {189}, "/cgi-bin/cmd/system?GET_STREAM", "", "", kKeepFormat},
    {2, {190, 298}, "/ipcam/mjpeg.cgi?language=ie", "audiostream=1", "", kKeepFormat},
    {1, {191}, "/ipcam/mpeg4.cgi?language=ie", "audiostream=1", "", kKeepFormat},
    {1, {193}, "/videostream.cgi?user={id}&pwd={pw}&rate={FRATE}", "resolution=32", "", kKeepFormat},
    {1, {197}, "/video/mjpg.cgi", "profileid=1", "/audio/ACAS.cgi", 1},
    {1, {202}, "/image.cgi", "CAPTURE=YES&STREAM=1&COMMAND=", "", kKeepFormat},
    {2, {203, 315}, "/h264/media.amp", "resolution=sxga", "", 4},
    {2, {208, 219}, "/video.mjpg", "", "", 7},
    {1, {209}, "/mpeg4/media.amp", "resolution=vga", "", 4},
    {1, {210}, "/h264/media.amp", "resolution=vga", "", 4},
    {1, {211}, "/mpeg4/{CAMNO}/media.amp", "resolution=vga&camera=1", "", 4},
    {1, {212}, "/mjpg/{CAMNO}/video.mjpg", "resolution=vga&camera=1", "", 4},
    {1, {213}, "/cam1/mpeg4", "", "", 4},
    {1, {214}, "/image.jpg?type=motion", "", "", kKeepFormat},
    {3, {215, 309, 332}, "/video.h264", "", "", 7},
    {1, {216}, "/video.mjpg", "", "", kKeepFormat},
    {1, {218}, "/GetStream.cgi?Video=0", "", "/GetStream.cgi?Audio=0", 1},
    {1, {220}, "/v00", "", "", 7},
    {1, {221}, "/jpeg?{XRES}{YRES}", "", "", 1},
    {1, {222}, "/cgi-bin/jpeg?connect=start&framerate={FRATE}&resolution={XRES}&vmdinfo=none&UID=1", "", kKeep, kKeepFormat},
    {1, {224}, "/MediaInput/mpeg4", "", "", 7},
    {1, {226}, "/imagep/picture.jpg", "", "", 4},
    {1, {227}, "/webcam", "", "", 6},
    {2, {228, 246}, "/", "", "", 4},
    {1, {229}, "/video/ACVS.cgi", "", "/audio/ACAS.cgi", 1},
    {1, {233}, "/stream2", "", "", 7},
    {2, {235, 320}, "/mpeg4", "", "", 7},
    {1, {236}, "/medias1", "", "", 7},
    {1, {237}, "/bs0", "", "", 7},
    {2, {238, 276}, "/pda.cgi?user={id}&password={pw}&page=image", "cam=1", "", kKeepFormat},
    {1, {239}, "/jpeg", "id=0&uniq={RND}", "", kKeepFormat},
    {1, {242}, "/image1", "", "", kKeepFormat},
    {1, {243}, "/live/h.264", "", "", kKeepFormat},
    {2, {244, 349}, "/videostream.cgi?user={id}&pwd={pw}", "resolution=32&rate=0", "", kKeepFormat},
    {1, {245}, "/videostream.asf?user={id}&pwd={pw}", "resolution=32&rate=0", "", kKeepFormat},
    {1, {247}, "/0/{id}:{pw}/main", "", "", 7},
    {1, {250}, "/livestream/0?action=play&media=video_audio_data", "", "", 6},
    {1, {253}, "/{id}.{pw}.mp2", "", "", 7},
    {2, {258, 325}, "/0/video0", "", "", 7},
    {1, {259}, "/api/video?encode=mpeg4", "&framerate={FRATE}&framesize=vga&ptz_info=off", "", 7},
    {1, {260}, "/channel1", "", "", 7},
    {1, {261}, "/stream/av_stream.cgi", "profileid=0", "", 7},
    {1, {262}, "/axis-media/media.amp?videocodec=h264", "size=1&camera=1", "", 7},
    {1, {263}, "/HighResolutionVideo", "", "", 7},
    {1, {266}, "/", "", "", 7},
    {2, {268, 282}, "/liveimg.cgi?{RND}", "", "", 1},
    {1, {269}, "/cam0_0", "", "", 7},
    {1, {270}, "/CH001.sdp", "", "", 7},
    {2, {274, 284}, "/0", "", "", 7},
    {1, {278}, "/tmpfs/auto.jpg", "", "", 6},
    {4, {279, 285, 302, 355}, "/h264", "", "", 7},
    {1, {281}, "/liveimg.cgi?serverpush=1&jpeg=1&stream=1", "", "", 1},
    {1, {286}, "/jpeg", "", "", 7},
    {1, {287}, "/image.jpg", "", "", 7},
    {5, {288, 323, 333, 340, 358}, "/livestream/11?action=play&media=video_audio_data", "", "", 6},
    {1, {291}, "/ipcam/jpeg.cgi?1000", "", "", 7},
    {1, {294}, "/cam1/h264", "", "", 7},
    {2, {295, 341}, "/img/media.sav", "channel=3&padding=yes", "", 7},
    {1, {299}, "/live/h264", "", "", 7},
    {1, {301}, "/ipcam.sdp", "", "", 7},
    {1, {303}, "/-wvhttp-01-/video.cgi?v=mp4", "", "", 7},
    {2, {304, 307}, "/video/ACVS-H264.cgi", "profileid=1", "/audio/ACAS.cgi", 1},
    {1, {308}, "/ipcam.sdp/track0", "", "", 1},
    {1, {312}, "/mpt.mjpg", "", "", 7},
    {1, {313}, "/live2.sdp", "", "", 1},
    {1, {316}, "/snapshot.jpg?username={id}&userpwd={pw}", "", "", 1},
    {1, {318}, "/cgi-bin/hugesize.jpg?motion=0", "", "", 1},
    {1, {321}, "/1.mjpeg", "", "", 1},
    {1, {327}, "/media.amp?videocodec=h264", "resolution=vga", "", 7},
    {1, {329}, "/CH01", "", "", 7},
    {1, {335}, "/H264", "", "", 7},
    {1, {337}, "/av0_0", "", "", 7},
    {1, {338}, "/cgi-bin/net_jpeg.cgi", "ch=0", "", 7},
    {1, {342}, "/live_mpeg4.sdp", "", "", 7},
    {1, {344}, "/live/h264_ulaw", "", "", 7},
    {1, {345}, "/h264", "", "/audio", 7},
    {1, {348}, "/ch0_unicast_firststream", "", "", 7},
    {1, {350}, "/ipcam/stream.cgi?nowprofileid=1&audiostream=0", "", "/audio/ACAS.cgi", 4},
    {1, {352}, "/cgi-bin/video.jpg", "", "", 1},
    {1, {353}, "/GetStream.cgi?Video=0&Audio=0", "", "", 1},
    {1, {354}, "/ch1-s1", "", "", 1},
    {1, {356}, "/media.amp", "streamprofile=Profile1", "", 7},
    {1, {360}, "/cam/realmonitor", "channel=1&subtype=00&authbasic={AUTH64}", "", 7},
    {1, {361}, "/v01", "", "", 1},
};
// clang-format on

// The row index of every model code, -1 for none.
struct RowIndex {
    // Has 362 entries, for codes 0 to 361, each holding a position in kRows. A model code above
    // kLastModelCode needs that constant raised first.
    std::array<short, kLastModelCode + 1> rowOf {};

    // Runs during compilation because kIndex is constexpr. A code in the table that is negative or
    // above kLastModelCode, or a count above 25, therefore stops the build instead of writing
    // outside an array at run time.
    constexpr RowIndex()
    {
        // The array starts out as zeros, and 0 is a valid row position. Without this pass, a code
        // that no row names would silently get the first row.
        for (short& row : rowOf)
            row = -1;
        // Rows are entered in table order, so if two rows named the same code the later one would
        // take effect, with no error. The first row puts 0 at codes 0, 46, 115 and 192; the second
        // puts 1 at codes 1, 3 and 12.
        for (size_t r = 0; r < std::size(kRows); ++r) {
            // Stopping at `count` keeps the zero filling out of the index. If the loop ran over
            // the whole array, each row with fewer than 25 codes would claim code 0, and model 0
            // would end up with the defaults of the last such row.
            for (size_t i = 0; i < kRows[r].count; ++i)
                rowOf[size_t(kRows[r].ids[i])] = short(r);
        }
    }
};
constexpr RowIndex kIndex;

// Turns a table text into a field that carries its own keep mark, so callers need not know about
// the null pointer convention. A null pointer becomes a default TemplateDefault, which keeps; an
// empty literal becomes one that does not keep and has an empty value, which clears.
TemplateDefault Field(const char* value)
{
    // Compares the pointer, not the characters: an empty literal has an address and so is not
    // taken for kKeep.
    if (value == kKeep)
        return {};
    // The table holds plain ASCII, so Latin-1 conversion copies it character by character; braces
    // and percent signs arrive unchanged.
    return TemplateDefault {false, QString::fromLatin1(value)};
}

// Replaces the whole target or leaves it alone; text the user had typed is not merged with the
// template.
void Apply(const TemplateDefault& field, QString& target)
{
    if (!field.keep)
        target = field.value;
}

} // namespace

// Returns a fresh copy, so the caller may change the result without touching the table. There is
// no error result: a code without a row gets usable defaults as well.
ModelDefaults DefaultsOfModel(int model)
{
    // The two range tests must come first, since the third uses the code as an array index. A code
    // within the range that no row names takes the same path as one outside it.
    if (model < 0 || model > kLastModelCode || kIndex.rowOf[size_t(model)] < 0) {
        ModelDefaults other;
        // Not the same as model 0, although the video path is equal. Here `params` and
        // `audioFormat` stay untouched and so mean "keep", while the audio path is cleared; the
        // row of model 0 clears the parameters and keeps the audio path.
        other.videoPath = Field("/jpg/image.jpg");
        other.audioPath = Field("");
        return other;
    }
    // The position cannot be negative here because -1 was handled above.
    const Row& row = kRows[size_t(kIndex.rowOf[size_t(model)])];
    ModelDefaults defaults;
    defaults.videoPath = Field(row.videoPath);
    defaults.params = Field(row.params);
    defaults.audioPath = Field(row.audioPath);
    // Copied without translation: the table's keep value is also the one ModelDefaults uses.
    defaults.audioFormat = row.audioFormat;
    return defaults;
}

// The result depends on what `templates` held before, because kept fields survive from the
// previous choice. Choosing model 15 and then model 1 ends with the video path "/GetData.cgi" and
// no parameters, but still with the audio path and format 7 of model 15. Start from a fresh
// CameraTemplates where the row alone should decide.
void ApplyModelDefaults(int model, CameraTemplates& templates)
{
    const ModelDefaults defaults = DefaultsOfModel(model);
    Apply(defaults.videoPath, templates.videoPath);
    Apply(defaults.params, templates.params);
    Apply(defaults.audioPath, templates.audioPath);
    // The format is a bare number without a keep flag of its own, so the marker is tested here
    // instead of in Apply.
    if (defaults.audioFormat != kKeepFormat)
        templates.audioFormat = defaults.audioFormat;
}
