#pragma once
// The seven motion profiles of a camera as the Motion sensor page edits them:
// their records, where each lives in the store and how Paste copies one onto
// another. Profile 1 is the key "Cameras\<camera>\Motion", profile n (2..7)
// "Cameras\<camera>\Motion\<n-1>"; "enabled", "maskw" and "maskh" exist once,
// in the profile-1 key.
//
// Threading: any thread (the store serialises itself).

#include <QString>

#include <array>
#include <cstdint>
#include <vector>

inline constexpr int kMotionProfileCount = 7;

struct MotionProfile {
    int showMotion = 0;
    int mask = 0;
    int luminance = 0;
    int contrast = 30;
    int sense = 4000;
    int blobs = 1;
    int autoRestore = 0;
    int noAlerts = 0;
    int continuous = 0;
    int dio = 0;
    int dioNumber = 0;
    int groups = 0;
    QString selGroups;
    int makeTime = 5; // tenths of a second, 0..100
    int breakTime = 50; // tenths of a second, 0..9000
    std::vector<uint8_t> maskBits;

    bool operator==(const MotionProfile&) const = default;
};

// The page-wide values of the profile-1 key.
struct MotionPageValues {
    int enabled = 0;
    int maskWidth = 320;
    int maskHeight = 240;
};

// Ranges the page holds its values to.
inline constexpr int kMaxMakeTenths = 100;
inline constexpr int kMaxBreakTenths = 9000;
inline constexpr int kMaxDioInput = 3;

// "Cameras\<camera>\Motion" for index 0, else that key and "\<index>".
QString MotionProfileKey(const QString& camera, int index);

MotionPageValues ReadMotionPageValues(const QString& camera);
void WriteMotionPageValues(const QString& camera, const MotionPageValues& values);
// Missing values take their defaults; missing mask bits are empty.
MotionProfile ReadMotionProfile(const QString& camera, int index);
// Writes every value, "maskbits" as REG_BINARY also when it is empty.
void WriteMotionProfile(const QString& camera, int index, const MotionProfile& profile);

// What Paste copies: everything but the DIO trigger and input; the mask bits
// only when `from` has some.
void PasteMotionProfile(const MotionProfile& from, MotionProfile& to);
