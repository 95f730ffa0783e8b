/*
 * Moves one camera's video settings between a registry key and two plain records. Each reader
 * starts from a default-constructed record and offers its fields one at a time, so a field whose
 * value is missing keeps the default of its declaration. The writer merges both records back into
 * the same key. The value names alone tie the two directions together: a name changed on one side
 * only would make the next read fall back to the default.
 */
#include "dialogs/CameraVideoSettings.h"

#include "app/RegistryHelpers.h"
#include "dialogs/SettingsFields.h"

// Takes 21 of the page's values; ReadVideoPageOptions takes the other four from the same key, so a
// page needs both reads before it can write.
CameraVideoSettings ReadCameraVideoSettings(const QString& root, const QString& key)
{
    const SettingsReader r(root, key);
    CameraVideoSettings s;
    r.Number("xres", s.xres);
    r.Number("yres", s.yres);
    r.Number("interval", s.interval);
    r.Number("YUV", s.yuv);
    r.Number("type", s.type);
    r.Number("format", s.format);
    r.Number("VidStd", s.vidStd);
    r.Text("dsname", s.dsname);
    r.Text("devpath", s.devpath);
    r.Number("input_port", s.inputPort);
    r.Number("preview", s.preview);
    r.Text("ip", s.ip);
    r.Number("ip_port", s.ipPort);
    r.Number("ip_port2", s.ipPort2);
    r.Text("ipid", s.ipid);
    r.Text("ippw", s.ippw);
    r.Number("ip_device", s.ipDevice);
    r.Text("ip_path", s.ipPath);
    r.Text("ip_params", s.ipParams);
    r.Text("ip_apath", s.ipApath);
    r.Number("ip_aformat", s.ipAformat);
    return s;
}

VideoPageOptions ReadVideoPageOptions(const QString& root, const QString& key)
{
    const SettingsReader r(root, key);
    VideoPageOptions o;
    r.Number("deint", o.deint);
    r.Number("screencap", o.screencap);
    r.Number("fliph", o.fliph);
    r.Number("flipv", o.flipv);
    return o;
}

// Stores every field unconditionally, including those the page merely carries, such as format and
// ip_aformat. Pass records filled by the two readers: a default-constructed one would replace
// stored values with defaults.
void WriteVideoPage(const QString& root, const QString& key, const CameraVideoSettings& s,
    const VideoPageOptions& o)
{
    const SettingsWriter w(root, key);
    w.Number("screencap", o.screencap);
    w.Number("YUV", s.yuv);
    w.Number("deint", o.deint);
    w.Number("preview", s.preview);
    w.Number("VidStd", s.vidStd);
    w.Number("xres", s.xres);
    w.Number("yres", s.yres);
    w.Number("type", s.type);
    w.Number("format", s.format);
    w.Number("interval", s.interval);
    w.Number("input_port", s.inputPort);
    w.Text("dsname", s.dsname);
    w.Text("devpath", s.devpath);
    w.Text("ip", s.ip);
    w.Number("ip_port", s.ipPort);
    w.Number("ip_port2", s.ipPort2);
    w.Text("ipid", s.ipid);
    w.Text("ippw", s.ippw);
    w.Number("fliph", o.fliph);
    w.Number("flipv", o.flipv);
    w.Number("ip_device", s.ipDevice);
    w.Text("ip_path", s.ipPath);
    w.Text("ip_params", s.ipParams);
    w.Text("ip_apath", s.ipApath);
    w.Number("ip_aformat", s.ipAformat);
}
