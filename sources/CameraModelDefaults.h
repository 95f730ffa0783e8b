#pragma once
// The request templates each network camera model starts with: choosing a
// model in the network camera dialog applies its row to the video path, the
// parameters, the audio path and the audio format (an index into the
// dialog's audio format list). A row leaves some fields as they were.

#include <QString>

// What a model choice edits.
struct CameraTemplates {
    QString videoPath;
    QString params;
    QString audioPath;
    int audioFormat = 0;
};

// Model codes run from 0 to kLastModelCode.
constexpr int kLastModelCode = 361;

// One field of a row: kept as it was, or set to `value` (an empty text
// clears the field).
struct TemplateDefault {
    bool keep = true;
    QString value;
};
struct ModelDefaults {
    TemplateDefault videoPath;
    TemplateDefault params;
    TemplateDefault audioPath;
    // -1: kept.
    int audioFormat = -1;
};

// The row of `model`; a code outside 0 to kLastModelCode (the separator
// included) sets the video path "/jpg/image.jpg", clears the audio path and
// keeps the rest.
ModelDefaults DefaultsOfModel(int model);

// Applies the row of `model` to `templates`.
void ApplyModelDefaults(int model, CameraTemplates& templates);
