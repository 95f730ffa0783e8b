#pragma once
// What the Windows Media Format dialog edits, kept apart from the dialog so
// that code without widgets reads and writes it.

// The eleven values, in the dialog's order (the callers' "wm_" values).
struct WmFormatValues {
    int audioCodec = -1; // "wm_acodec": catalogue index; -1 = default choice
    int videoCodec = -1; // "wm_vcodec"
    int audioFormat = -1; // "wm_aformat": index among the audio codec's formats
    int quality = 80; // "wm_vquality", percent (70 for webcasts)
    int videoBitRate = 196608; // "wm_vbitrate", bits per second
    int keyFrames = 8; // "wm_keyframes", seconds
    int videoBuffer = 3000; // "wm_vbuffer", ms
    int audioBuffer = 3000; // "wm_abuffer", ms
    int audioOffset = 0; // "wm_aoffset", ms, signed
    int width = 0; // "wm_xres"; 0 = as the input
    int height = 0; // "wm_yres"
};
