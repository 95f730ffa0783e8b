#pragma once
// The video filters a local-device camera can run on its frames: a fixed
// catalogue of libavfilter filters that keep the picture's size, rate and
// format, each known by a class id in registry text form, and the chain that
// runs a camera's list of them on its decoded frames.
//
// Nothing in the settings chooses code or a file: a stored id only selects a
// catalogue entry, and a stored option value only sets one option that the
// entry offers, parsed as its kind and clamped to its range (values are never
// joined into filter-graph text).
//
// Threading: the catalogue is constant. A VideoFilterChain is built and run
// on the capture thread; PostOptions may be called from any thread.

#include <QString>
#include <QStringList>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

struct AVFilterGraph;
struct AVFilterContext;
struct AVFrame;

namespace zk::vfilters {

enum class OptionKind { Double, Int, Bool, Choice };

// One option a filter's properties offer: its libavfilter name, its kind,
// range and default; a Choice holds the constants' names.
struct OptionSpec {
    const char* name;
    const char* label;
    OptionKind kind;
    double min;
    double max;
    double fallback;
    std::vector<const char*> choices = {};
};

struct CatalogueEntry {
    const char* id; // "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}"
    const char* name; // the friendly name
    const char* filter; // the libavfilter filter
    std::vector<OptionSpec> options;
    // Changed options are applied with a filter command (else the chain is
    // built anew).
    bool commands = false;
};

const std::vector<CatalogueEntry>& Catalogue();
// The entry of `id` (letters in either case); null when it is not one.
const CatalogueEntry* FindEntry(const QString& id);
const OptionSpec* FindOption(const CatalogueEntry& entry, const QString& name);

// Option name and value text, as stored.
using Options = std::vector<std::pair<QString, QString>>;

// The value text an option takes from stored text: numbers clamped to the
// range (an Int rounded), a Bool as "0" or "1", a Choice only one of its
// names; empty when the text is no value of the option.
QString NormaliseValue(const OptionSpec& option, const QString& text);
// The options of `entry` that `stored` sets, normalised; unknown names and
// bad values dropped, later values of a name winning.
Options NormaliseOptions(const CatalogueEntry& entry, const Options& stored);

// The filters of one camera, in list order, on its decoded frames.
class VideoFilterChain {
public:
    struct Link {
        QString id;
        Options options;
    };
    using LogFn = std::function<void(const QString& text, int level)>;

    // Ids that are no catalogue entry are skipped with one level-1 log line
    // each.
    VideoFilterChain(const std::vector<Link>& links, LogFn log);
    ~VideoFilterChain();
    VideoFilterChain(const VideoFilterChain&) = delete;
    VideoFilterChain& operator=(const VideoFilterChain&) = delete;

    // The ids that run, in order ("vfilter%d" is the filter at index %d).
    const QStringList& RunningIds() const { return m_ids; }
    bool Empty() const { return m_ids.isEmpty(); }

    // Filters the picture in place: `bytes` holds `height` rows of `width`
    // pixels of RGB32, RGB24 or YUY2 (told apart by the length). False when
    // the picture was left as it was (no filters, or a chain that cannot
    // run for this picture, logged once).
    bool Process(uint8_t* bytes, long length, int width, int height);

    // Replaces the options of the filter at `index`; the capture thread
    // applies them before its next picture.
    void PostOptions(int index, const Options& options);

    // The filters of the built graph (buffer source and sink not counted);
    // 0 before the first picture.
    int FilterCount() const;
    // Graph builds so far (a rebuild for changed options counts).
    int Builds() const { return m_builds.load(); }

private:
    bool Build(int width, int height, int pixelFormat, int stride);
    void Release();
    void ApplyPending();

    LogFn m_log;
    std::vector<const CatalogueEntry*> m_entries;
    std::vector<Options> m_options;
    QStringList m_ids;

    AVFilterGraph* m_graph = nullptr;
    AVFilterContext* m_source = nullptr;
    AVFilterContext* m_sink = nullptr;
    std::vector<AVFilterContext*> m_filters;
    AVFrame* m_in = nullptr;
    AVFrame* m_out = nullptr;
    int m_width = 0;
    int m_height = 0;
    int m_pixelFormat = -1;
    int m_stride = 0;
    bool m_failed = false;
    std::atomic<int> m_builds {0};
    std::atomic<int> m_filterCount {0};
    int64_t m_pts = 0;

    mutable std::mutex m_lock;
    std::vector<std::pair<int, Options>> m_pending;
};

} // namespace zk::vfilters
