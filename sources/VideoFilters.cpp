/*
 * Runs pictures in place through a chain of libavfilter filters picked from a fixed catalogue. The
 * constructor turns stored links into catalogue entries with checked options. Process recognises
 * the pixel layout from the byte count, applies the option changes PostOptions has queued, builds
 * the graph if none fits, and copies the picture in and the result back over the same bytes. The
 * lock guards only that queue, so calls to Process must not overlap. A failed build is remembered
 * for its layout, and pictures of that layout pass unfiltered until the layout changes or options
 * are posted for a filter of the chain.
 */
#include "sources/VideoFilters.h"

extern "C" {
#include <libavfilter/avfilter.h>
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
#include <libavutil/pixfmt.h>
}

#include <algorithm>
#include <cmath>
#include <cstring>

namespace zk::vfilters {

namespace {

using K = OptionKind;

// Each option gives its name, label, kind, lowest, highest and default value. The closing `true`
// marks filters whose options ApplyPending may change by command in a running graph; the others
// need a rebuild. Options that nobody stored are not set at all, which leaves libavfilter's own
// defaults in force.
const std::vector<CatalogueEntry> kCatalogue = {
    {"{B888DEE6-B14C-59DC-9EB3-DFA4474A530D}", "Mirror (horizontal flip)", "hflip", {}},
    {"{8F261212-A052-50D7-9665-FE6FE5CAA568}", "Flip (vertical flip)", "vflip", {}},
    {"{B11082E4-C922-542E-8487-4201D24766A8}", "Negative", "negate", {}},
    {"{7B475540-63C5-5E9E-998C-101DC1147F10}", "Brightness and Contrast", "eq",
        {
            {"brightness", "Brightness", K::Double, -1.0, 1.0, 0.0},
            {"contrast", "Contrast", K::Double, -2.0, 2.0, 1.0},
            {"saturation", "Saturation", K::Double, 0.0, 3.0, 1.0},
            {"gamma", "Gamma", K::Double, 0.1, 10.0, 1.0},
        },
        true},
    {"{7DCB6720-4F5C-5483-BAEF-6A03D80AFFEB}", "Hue and Saturation", "hue",
        {
            {"h", "Hue (degrees)", K::Double, -360.0, 360.0, 0.0},
            {"s", "Saturation", K::Double, -10.0, 10.0, 1.0},
            {"b", "Brightness", K::Double, -10.0, 10.0, 0.0},
        },
        true},
    {"{19E4FAF1-2035-5E65-A4DE-72558D00659F}", "Sharpen", "unsharp",
        {
            {"luma_amount", "Luma amount", K::Double, -2.0, 5.0, 1.0},
            {"chroma_amount", "Chroma amount", K::Double, -2.0, 5.0, 0.0},
        }},
    {"{7A4FC97A-1733-558D-949E-A8E9F07D40B6}", "Denoise", "hqdn3d",
        {
            {"luma_spatial", "Luma spatial", K::Double, 0.0, 100.0, 4.0},
            {"chroma_spatial", "Chroma spatial", K::Double, 0.0, 100.0, 3.0},
            {"luma_tmp", "Luma temporal", K::Double, 0.0, 100.0, 6.0},
            {"chroma_tmp", "Chroma temporal", K::Double, 0.0, 100.0, 4.5},
        },
        true},
    {"{049A172C-9614-5929-B8C6-AA8BCCF95617}", "Gaussian Blur", "gblur",
        {
            {"sigma", "Sigma", K::Double, 0.0, 1024.0, 0.5},
            {"steps", "Steps", K::Int, 1, 6, 1},
        },
        true},
    {"{51E3B007-AF4A-5358-84AA-F816EC819275}", "Colour Balance", "colorbalance",
        {
            {"rs", "Red shadows", K::Double, -1.0, 1.0, 0.0},
            {"gs", "Green shadows", K::Double, -1.0, 1.0, 0.0},
            {"bs", "Blue shadows", K::Double, -1.0, 1.0, 0.0},
            {"rm", "Red midtones", K::Double, -1.0, 1.0, 0.0},
            {"gm", "Green midtones", K::Double, -1.0, 1.0, 0.0},
            {"bm", "Blue midtones", K::Double, -1.0, 1.0, 0.0},
            {"rh", "Red highlights", K::Double, -1.0, 1.0, 0.0},
            {"gh", "Green highlights", K::Double, -1.0, 1.0, 0.0},
            {"bh", "Blue highlights", K::Double, -1.0, 1.0, 0.0},
            {"pl", "Preserve lightness", K::Bool, 0, 1, 0},
        },
        true},
    {"{9BAE8828-E645-5685-97E5-1CEE8B32B4D7}", "Edge Detection", "edgedetect",
        {
            {"low", "Low threshold", K::Double, 0.0, 1.0, 20.0 / 255.0},
            {"high", "High threshold", K::Double, 0.0, 1.0, 50.0 / 255.0},
            {"mode", "Mode", K::Choice, 0, 2, 0, {"wires", "colormix", "canny"}},
        }},
    {"{928642A5-0514-5B84-AFEB-4A2B086BB260}", "Vibrance", "vibrance",
        {
            {"intensity", "Intensity", K::Double, -2.0, 2.0, 0.0},
        },
        true},
};

QString FilterName(int index)
{
    // Build names the filters with this and ApplyPending addresses its commands by it, so both
    // must use the same index into m_entries.
    return QStringLiteral("vfilter%1").arg(index);
}

} // namespace

const std::vector<CatalogueEntry>& Catalogue()
{
    return kCatalogue;
}

const CatalogueEntry* FindEntry(const QString& id)
{
    // The returned pointer leads into the constant catalogue, which is why the chain can keep it.
    for (const CatalogueEntry& entry : kCatalogue)
        if (id.compare(QLatin1String(entry.id), Qt::CaseInsensitive) == 0)
            return &entry;
    return nullptr;
}

const OptionSpec* FindOption(const CatalogueEntry& entry, const QString& name)
{
    for (const OptionSpec& option : entry.options)
        if (name == QLatin1String(option.name))
            return &option;
    return nullptr;
}

QString NormaliseValue(const OptionSpec& option, const QString& text)
{
    // An empty result means refused. Numbers are clamped, not refused: for brightness "3" becomes
    // "1", and for steps "2.6" becomes "3".
    const QString t = text.trimmed();
    if (option.kind == OptionKind::Choice) {
        for (const char* choice : option.choices)
            if (t == QLatin1String(choice))
                return t;
        return {};
    }
    bool ok = false;
    double value = t.toDouble(&ok);
    // NaN has to be stopped here, since clamp would let it through.
    if (!ok || !std::isfinite(value))
        return {};
    value = std::clamp(value, option.min, option.max);
    switch (option.kind) {
    case OptionKind::Bool:
        // Anything but exactly 0 counts as on, so "0.4" gives "1".
        return value != 0 ? QStringLiteral("1") : QStringLiteral("0");
    case OptionKind::Int:
        return QString::number(qint64(std::llround(value)));
    default:
        return QString::number(value, 'g', 12);
    }
}

Options NormaliseOptions(const CatalogueEntry& entry, const Options& stored)
{
    Options out;
    for (const auto& [name, text] : stored) {
        const OptionSpec* option = FindOption(entry, name);
        if (!option)
            continue;
        const QString value = NormaliseValue(*option, text);
        if (value.isEmpty())
            continue;
        auto at = std::find_if(out.begin(), out.end(),
            [&name = name](const auto& pair) { return pair.first == name; });
        // For a repeated name the last accepted value wins and keeps the first one's place:
        // brightness 0.2 followed by 0.5 leaves one entry with 0.5.
        if (at != out.end())
            at->second = value;
        else
            out.emplace_back(name, value);
    }
    return out;
}

// ---------------------------------------------------------------------------
// The chain

VideoFilterChain::VideoFilterChain(const std::vector<Link>& links, LogFn log)
    : m_log(std::move(log))
{
    for (const Link& link : links) {
        const CatalogueEntry* entry = FindEntry(link.id);
        // A link is also left out when the libavfilter in use lacks the filter. Later links then
        // move up: if the second of three is dropped, the third has index 1, and PostOptions
        // counts that way. The three vectors filled below stay in step.
        if (!entry || !avfilter_get_by_name(entry->filter)) {
            if (m_log)
                m_log(QStringLiteral("Video filter %1 is unknown; left out").arg(link.id), 1);
            continue;
        }
        m_entries.push_back(entry);
        m_options.push_back(NormaliseOptions(*entry, link.options));
        m_ids << link.id;
    }
}

VideoFilterChain::~VideoFilterChain()
{
    Release();
    av_frame_free(&m_in);
    av_frame_free(&m_out);
}

void VideoFilterChain::Release()
{
    // Freeing the graph frees its filter contexts too, so the pointers cleared below own nothing.
    // The zeroed layout matches no picture, which makes the next Process build again, and clearing
    // m_failed permits the attempt. The two frames are kept for reuse.
    avfilter_graph_free(&m_graph);
    m_source = nullptr;
    m_sink = nullptr;
    m_filters.clear();
    m_width = 0;
    m_height = 0;
    m_pixelFormat = -1;
    m_stride = 0;
    m_failed = false;
}

int VideoFilterChain::FilterCount() const
{
    return m_filterCount.load();
}

void VideoFilterChain::PostOptions(int index, const Options& options)
{
    std::lock_guard lock(m_lock);
    // Nothing changes until the next Process that gets as far as ApplyPending, which also checks
    // the index.
    m_pending.emplace_back(index, options);
}

void VideoFilterChain::ApplyPending()
{
    std::vector<std::pair<int, Options>> pending;
    {
        std::lock_guard lock(m_lock);
        // Swapping the queue out keeps the lock short: a posting thread does not wait for commands
        // or a rebuild.
        pending.swap(m_pending);
    }
    for (const auto& [index, posted] : pending) {
        if (index < 0 || size_t(index) >= m_entries.size())
            continue;
        const CatalogueEntry& entry = *m_entries[size_t(index)];
        Options& current = m_options[size_t(index)];
        // Without a graph there is nothing to command, so the values are only stored. This is also
        // how a post clears an earlier failure, through the Release below.
        bool rebuild = !m_graph || !entry.commands;
        for (const auto& [name, value] : NormaliseOptions(entry, posted)) {
            auto at = std::find_if(current.begin(), current.end(),
                [&name = name](const auto& pair) { return pair.first == name; });
            // A value already in force sends no command.
            if (at != current.end() && at->second == value)
                continue;
            if (at != current.end())
                at->second = value;
            else
                current.emplace_back(name, value);
            // m_options is updated before this point, so once a rebuild is due further commands
            // are pointless: Build reads the stored values. A refused command also leads to a
            // rebuild.
            if (!rebuild
                && avfilter_graph_send_command(m_graph, FilterName(index).toLatin1().constData(),
                       name.toLatin1().constData(), value.toLatin1().constData(), nullptr, 0, 0)
                    < 0)
                rebuild = true;
        }
        if (rebuild)
            Release();
    }
}

bool VideoFilterChain::Build(int width, int height, int pixelFormat, int stride)
{
    Release();
    ++m_builds;
    m_filterCount = 0;
    // The layout is noted before anything can fail, so that Process can tell a layout that has
    // already failed from a new one.
    m_width = width;
    m_height = height;
    m_pixelFormat = pixelFormat;
    m_stride = stride;
    const auto fail = [this](const QString& text) {
        if (m_log)
            m_log(text, 1);
        // Release is not used here because it would wipe the layout and the failure mark that
        // Process checks.
        avfilter_graph_free(&m_graph);
        m_source = nullptr;
        m_sink = nullptr;
        m_filters.clear();
        m_failed = true;
        return false;
    };

    m_graph = avfilter_graph_alloc();
    if (!m_graph)
        return fail(QStringLiteral("Video filters: no memory"));
    // Keeps the filtering free of worker threads; it has to be set before the first filter is
    // added.
    m_graph->nb_threads = 1;

    m_source = avfilter_graph_alloc_filter(m_graph, avfilter_get_by_name("buffer"), "in");
    if (!m_source)
        return fail(QStringLiteral("Video filters: no buffer source"));
    // Options go onto the allocated context and take effect at avfilter_init_str, so they must all
    // be set before it. The child search reaches the filter's private options.
    av_opt_set_int(m_source, "width", width, AV_OPT_SEARCH_CHILDREN);
    av_opt_set_int(m_source, "height", height, AV_OPT_SEARCH_CHILDREN);
    av_opt_set_pixel_fmt(m_source, "pix_fmt", AVPixelFormat(pixelFormat), AV_OPT_SEARCH_CHILDREN);
    av_opt_set_q(m_source, "time_base", AVRational {1, 25}, AV_OPT_SEARCH_CHILDREN);
    av_opt_set_q(m_source, "pixel_aspect", AVRational {1, 1}, AV_OPT_SEARCH_CHILDREN);
    if (avfilter_init_str(m_source, nullptr) < 0)
        return fail(QStringLiteral("Video filters: the buffer source refused the picture"));

    m_sink = avfilter_graph_alloc_filter(m_graph, avfilter_get_by_name("buffersink"), "out");
    if (!m_sink)
        return fail(QStringLiteral("Video filters: no buffer sink"));
    // The sink accepts only the input's own format. If a filter works in another one, libavfilter
    // inserts a conversion, and the result can be copied straight back over the caller's bytes.
    const AVPixelFormat formats[] = {AVPixelFormat(pixelFormat), AV_PIX_FMT_NONE};
    av_opt_set_int_list(m_sink, "pix_fmts", formats, AV_PIX_FMT_NONE, AV_OPT_SEARCH_CHILDREN);
    if (avfilter_init_str(m_sink, nullptr) < 0)
        return fail(QStringLiteral("Video filters: the buffer sink refused the format"));

    // Each filter's input is linked to the output of the one before, so the order of m_entries is
    // the order of processing.
    AVFilterContext* previous = m_source;
    for (size_t i = 0; i < m_entries.size(); ++i) {
        const CatalogueEntry& entry = *m_entries[i];
        AVFilterContext* ctx = avfilter_graph_alloc_filter(
            m_graph, avfilter_get_by_name(entry.filter), FilterName(int(i)).toLatin1().constData());
        if (!ctx)
            return fail(QStringLiteral("vfilter%1 cannot be created").arg(i));
        // One option at a time, each value already a number or a constant
        // of the catalogue.
        for (const auto& [name, value] : m_options[i])
            av_opt_set(ctx, name.toLatin1().constData(), value.toLatin1().constData(),
                AV_OPT_SEARCH_CHILDREN);
        if (avfilter_init_str(ctx, nullptr) < 0)
            return fail(QStringLiteral("vfilter%1 cannot be created").arg(i));
        if (avfilter_link(previous, 0, ctx, 0) < 0)
            return fail(QStringLiteral("vfilter%1 cannot be connected").arg(i));
        m_filters.push_back(ctx);
        previous = ctx;
    }
    if (avfilter_link(previous, 0, m_sink, 0) < 0 || avfilter_graph_config(m_graph, nullptr) < 0)
        return fail(QStringLiteral("Video filters cannot be connected"));
    // The output overwrites the caller's buffer, which has room only for the original size.
    if (av_buffersink_get_w(m_sink) != width || av_buffersink_get_h(m_sink) != height)
        return fail(
            QStringLiteral("Video filters change the picture size; pictures pass unfiltered"));

    int count = 0;
    for (unsigned i = 0; i < m_graph->nb_filters; ++i) {
        const AVFilterContext* ctx = m_graph->filters[i];
        // Converters that libavfilter inserts by itself carry names beginning with auto_; leaving
        // them and the two ends out counts just the chain's own filters.
        if (ctx != m_source && ctx != m_sink && !QByteArray(ctx->name).startsWith("auto_"))
            ++count;
    }
    m_filterCount = count;
    if (!m_in)
        m_in = av_frame_alloc();
    if (!m_out)
        m_out = av_frame_alloc();
    if (!m_in || !m_out)
        return fail(QStringLiteral("Video filters: no memory"));
    return true;
}

// Returns true only when a filtered picture was written back; on false the caller's bytes are as
// they were.
bool VideoFilterChain::Process(uint8_t* bytes, long length, int width, int height)
{
    if (m_entries.empty() || !bytes || width <= 0 || height <= 0)
        return false;
    const long pixels = long(width) * height;
    int format = AV_PIX_FMT_NONE;
    int stride = 0;
    int rowBytes = 0;
    // The layout is told by length alone. At 640 x 480, 1228800 bytes mean BGR0, 921600 BGR24 and
    // 614400 YUYV. BGR24 rows are padded to a multiple of 4: a width of 322 has 966 picture bytes
    // in a stride of 968.
    if (length == pixels * 4) {
        format = AV_PIX_FMT_BGR0;
        stride = rowBytes = width * 4;
    } else if (length == long((width * 3 + 3) & ~3) * height) {
        format = AV_PIX_FMT_BGR24;
        stride = (width * 3 + 3) & ~3;
        rowBytes = width * 3;
    } else if (length == pixels * 2) {
        format = AV_PIX_FMT_YUYV422;
        stride = rowBytes = width * 2;
    } else {
        return false;
    }

    // Must come before the graph check, since it may release the graph and so call for a build.
    ApplyPending();
    if (!m_graph || m_width != width || m_height != height || m_pixelFormat != format
        || m_stride != stride) {
        // Without this, a layout that cannot be built would be tried and logged again for each
        // picture.
        if (m_failed && m_width == width && m_height == height && m_pixelFormat == format
            && m_stride == stride)
            return false;
        if (!Build(width, height, format, stride))
            return false;
    }

    av_frame_unref(m_in);
    m_in->width = width;
    m_in->height = height;
    m_in->format = format;
    // A new buffer for each picture, because filters that work over time may still hold references
    // to earlier ones.
    if (av_frame_get_buffer(m_in, 0) < 0)
        return false;
    // The two strides can differ, so rows are copied one by one and only their picture bytes,
    // without the padding.
    av_image_copy_plane(m_in->data[0], m_in->linesize[0], bytes, stride, rowBytes, height);
    // Counts on across rebuilds, one tick of the 1/25 time base per picture, so timestamps keep
    // rising.
    m_in->pts = m_pts++;
    if (av_buffersrc_add_frame_flags(m_source, m_in, 0) < 0) {
        av_frame_unref(m_in);
        return false;
    }
    bool got = false;
    // Drains the sink so that no output is left over for the next picture. If several frames come
    // out, the last one stays in the buffer; if none does, the picture is left unfiltered.
    while (true) {
        av_frame_unref(m_out);
        if (av_buffersink_get_frame(m_sink, m_out) < 0)
            break;
        if (m_out->width == width && m_out->height == height && m_out->format == format) {
            av_image_copy_plane(
                bytes, stride, m_out->data[0], m_out->linesize[0], rowBytes, height);
            got = true;
        }
    }
    av_frame_unref(m_out);
    return got;
}

} // namespace zk::vfilters
