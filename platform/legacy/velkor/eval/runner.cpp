#include "platform/legacy/velkor/eval/runner.h"

#include "platform/legacy/dravis/direct_layer.h"
#include "platform/legacy/dravis/gridio_slots.h"
#include "platform/legacy/lumbro/lumbro_state.h"
#include "platform/legacy/velkor/eval/callback_layer.h"
#include "platform/legacy/velkor/eval/input_node.h"
#include "platform/legacy/velkor/eval/lexer.h"
#include "platform/legacy/velkor/eval/output_hooks.h"
#include "platform/legacy/velkor/eval/parser.h"
#include "platform/legacy/velkor/eval/projection_check.h"
#include "platform/legacy/velkor/eval/value_table_output.h"
#include "platform/legacy/velkor/eval/statement_file.h"
#include "platform/legacy/velkor/eval/vat_item.h"
#include "platform/win/thread_count.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <cctype>
#include <cmath>
#include <filesystem>
#include <map>
#include <new>
#include <vector>

namespace dalk::eval {
namespace {
namespace fs = std::filesystem;
using dravis::LayerName;

int32_t SeverityOf(MessageKind kind) {
    switch (kind) {
    case MessageKind::Warning: case MessageKind::WarningText: return 1;
    case MessageKind::Info: case MessageKind::InfoText: return 0;
    default: return 2;
    }
}

// The message as the pending list keeps it: the text with its %n% places filled.
std::string PendingText(const std::string& text, const std::vector<std::string>& args, const std::string& prefix) {
    std::string out = prefix.empty() ? std::string() : prefix + ": ";
    bool placed = false;
    for (size_t at = 0; at < text.size(); ++at) {
        if (text[at] == '%' && at + 2 < text.size() && std::isdigit(static_cast<unsigned char>(text[at + 1]))) {
            size_t end = at + 1;
            while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end]))) ++end;
            if (end < text.size() && text[end] == '%') {
                const size_t index = static_cast<size_t>(std::stoul(text.substr(at + 1, end - at - 1)));
                if (index >= 1 && index <= args.size()) out += args[index - 1];
                placed = true;
                at = end;
                continue;
            }
        }
        out += text[at];
    }
    if (!placed)
        for (const std::string& arg : args) out += " " + arg;
    return out;
}

void SendText(MessageKind kind, const std::string& text) {
    GRIDIO_MsgTextFn hook = nullptr;
    switch (kind) {
    case MessageKind::Argument: hook = GridIoSlot<dravis_slots::kMsgArgumentError>(); break;
    case MessageKind::Warning: hook = GridIoSlot<dravis_slots::kMsgWarning>(); break;
    case MessageKind::Info: hook = GridIoSlot<dravis_slots::kMsgInfo>(); break;
    case MessageKind::Parser: hook = GridIoSlot<dravis_slots::kMsgSyntaxError>(); break;
    case MessageKind::ErrorText: hook = GridIoSlot<dravis_slots::kMsgErrorText>(); break;
    case MessageKind::Command: hook = GridIoSlot<dravis_slots::kMsgCommandError>(); break;
    case MessageKind::Io: hook = GridIoSlot<dravis_slots::kMsgIoError>(); break;
    case MessageKind::WarningText: hook = GridIoSlot<dravis_slots::kMsgWarningText>(); break;
    case MessageKind::InfoText: hook = GridIoSlot<dravis_slots::kMsgInfoText>(); break;
    }
    if (hook) hook(text.c_str());
}

// Kinds whose numbered texts show the message's subject at their "%1".
bool TakesArgument(MessageKind kind) {
    switch (kind) {
    case MessageKind::Argument: case MessageKind::Parser: case MessageKind::Command:
    case MessageKind::Warning: case MessageKind::Info: return true;
    default: return false;
    }
}

// One message, reported once. An I/O sentence goes only to the pending list, where the
// collector numbers it and appends it after the hooks' messages; sending it through the I/O
// hook as well would show it twice. Any other message goes through its hook, its arguments
// first (slot 18) so that the numbered text's "%1" takes them; a message without arguments
// gets the failing function's name, else the statement, so that no bare "%1" is shown.
void Report(MessageKind kind, const std::string& text, const std::vector<std::string>& args,
            const std::string& prefix, const std::string& statement = {}) {
    if (kind == MessageKind::Io) {
        // The hooks show dataset names for symbols (slot 18); the pending list must too.
        std::vector<std::string> named;
        for (const std::string& arg : args) named.push_back(WithDatasetNames(arg));
        dalk::legacy::AppendPendingMessage(SeverityOf(kind), PendingText(text, named, prefix));
        return;
    }
    if (auto argHook = GridIoSlot<dravis_slots::kMsgArgString>()) {
        for (const std::string& arg : args) argHook(arg.c_str());
        if (args.empty() && TakesArgument(kind)) {
            const std::string& subject = prefix.empty() ? statement : prefix;
            if (!subject.empty()) argHook(subject.c_str());
        }
    }
    SendText(kind, text);
}

void Report(const EngineError& error, const std::string& statement) {
    Report(error.kind(), error.text(), error.args(), error.prefix(), statement);
}

void Progress(int32_t code, const char* text, int32_t count) {
    if (auto hook = GridIoSlot<dravis_slots::kProgress>()) hook(code, text, 0, count);
}

const char* kInterrupted = "Program interrupted by user";

class Context final : public EvalContext {
public:
    AnalysisGrid grid;
    const AnalysisGrid& Grid() const override { return grid; }
    void CheckBreak() override {
        if (dalk::legacy::BreakRequested()) throw EngineError(MessageKind::Io, kInterrupted);
    }
    void Report(MessageKind kind, const std::string& text, const std::vector<std::string>& args) override {
        eval::Report(kind, text, args, {});
    }
    std::shared_ptr<const void> Shared(const std::string& key,
                                       const std::function<std::shared_ptr<const void>()>& make) override {
        auto found = shared.find(key);
        if (found != shared.end()) return found->second;
        std::shared_ptr<const void> made = make();
        shared.emplace(key, made);
        return made;
    }

private:
    std::map<std::string, std::shared_ptr<const void>> shared;
};

// The canonical form of a dataset, to tell whether two names are one dataset.
std::string Identity(const LayerName& name) {
    if (name.kind != LayerName::Kind::File) return "mem:" + name.key;
    std::error_code ec;
    const fs::path canonical = fs::weakly_canonical(name.key, ec);
    return "file:" + (ec ? name.key : canonical.string());
}

std::unique_ptr<dravis::DirectLayer> OpenInput(const std::string& text) {
    const LayerName name = dravis::ParseLayerName(text);
    // Library symbols reach the engine through the call tables, which this engine does
    // not serve yet.
    if (name.kind == LayerName::Kind::Symbol || !dravis::LayerExists(name))
        throw EngineError(MessageKind::Argument, "grid not exist", {text});
    std::string reason;
    auto layer = dravis::DirectLayer::Open(name, false, reason);
    if (!layer) throw EngineError(MessageKind::Io, "Unable to open grid %1%", {text + " (" + reason + ")"});
    return layer;
}

// The datasets a statement names; nodes naming one dataset share its source.
class Resolver final : public NameResolver {
public:
    // mask: the analysis mask's name (empty for none); every input is read through it, unless
    // the caller applies the mask itself (`inputsUnmasked`).
    explicit Resolver(std::string mask = {}, bool inputsUnmasked = false)
        : m_mask(std::move(mask)), m_inputsUnmasked(inputsUnmasked) {}

    NodePtr Resolve(const std::string& name, size_t) override {
        // The library's symbols are reached through the symbol-table slots, their VAT items too.
        if (const auto item = SplitSymbolVatItem(name)) {
            auto source = CallbackInput(item->grid);
            // A native grid symbol is the grid it names, its VAT the grid's table.
            if (!source->NativePath().empty()) return Resolve(source->NativePath() + "." + item->item, 0);
            auto grid = std::make_unique<CallbackInputNode>(std::move(source));
            callbackInputs.push_back(grid.get());
            grid->SetMask(InputMask());
            return MakeSymbolVatItemNode(std::move(grid), *item, m_symbolVatItems[name]);
        }
        if (dravis::ParseLayerName(name).kind == LayerName::Kind::Symbol) {
            auto source = CallbackInput(name);
            if (!source->NativePath().empty()) return Resolve(source->NativePath(), 0);
            auto node = std::make_unique<CallbackInputNode>(std::move(source));
            callbackInputs.push_back(node.get());
            node->SetMask(InputMask());
            return node;
        }
        if (const auto item = SplitVatItem(name)) {
            auto grid = std::make_unique<InputNode>(Source(item->grid));
            inputs.push_back(grid.get());
            grid->SetMask(InputMask());
            return MakeVatItemNode(std::move(grid), *item);
        }
        auto node = std::make_unique<InputNode>(Source(name));
        inputs.push_back(node.get());
        node->SetMask(InputMask());
        return node;
    }
    // A reader of the analysis mask (null without one); a native grid symbol is read as the
    // grid it names. The mask's datasets are remembered for the checks of the statement.
    NodePtr MaskNode() {
        if (m_mask.empty()) return nullptr;
        std::string name = m_mask;
        if (dravis::ParseLayerName(name).kind == LayerName::Kind::Symbol) {
            auto source = CallbackInput(name);
            if (source->NativePath().empty()) {
                auto node = std::make_unique<CallbackInputNode>(std::move(source));
                callbackMask = node.get();
                return node;
            }
            name = source->NativePath();
        }
        auto node = std::make_unique<InputNode>(Source(name));
        directMask = node.get();
        return node;
    }
    // The mask an input is read through: none when the caller applies it.
    NodePtr InputMask() { return m_inputsUnmasked ? nullptr : MaskNode(); }
    std::shared_ptr<InputSource> Source(const std::string& name) {
        const std::string identity = Identity(dravis::ParseLayerName(name));
        auto found = m_sources.find(identity);
        if (found != m_sources.end()) return found->second;
        auto source = std::make_shared<InputSource>(OpenInput(name));
        m_sources.emplace(identity, source);
        return source;
    }
    std::shared_ptr<CallbackSource> CallbackInput(const std::string& name) {
        auto found = m_callbackSources.find(name);
        if (found != m_callbackSources.end()) return found->second;
        auto source = CallbackSource::Open(name);
        m_callbackSources.emplace(name, source);
        return source;
    }
    // The worker trees read the statement's own symbol sources, whose rows it stages.
    // The worker trees also take the VAT items it read, rather than read each table again.
    void ShareCallbackSources(const Resolver& from) {
        m_callbackSources = from.m_callbackSources;
        m_symbolVatItems = from.m_symbolVatItems;
    }
    // The symbols read through the slots; a native grid symbol is read by its path instead.
    std::vector<std::shared_ptr<CallbackSource>> CallbackSources() const {
        std::vector<std::shared_ptr<CallbackSource>> sources;
        for (const auto& [name, source] : m_callbackSources)
            if (source->NativePath().empty()) sources.push_back(source);
        return sources;
    }
    std::vector<const InputNode*> inputs;
    std::vector<const CallbackInputNode*> callbackInputs;
    const InputNode* directMask = nullptr;
    const CallbackInputNode* callbackMask = nullptr;

private:
    std::string m_mask;
    bool m_inputsUnmasked = false;
    std::map<std::string, std::shared_ptr<InputSource>> m_sources;
    std::map<std::string, std::shared_ptr<CallbackSource>> m_callbackSources;
    std::map<std::string, VatItemValues> m_symbolVatItems;
};

double ParseCommandNumber(const std::string& word, const char* keyword) {
    double value = 0;
    bool isInteger = false;
    if (!ParseNumber(word, value, isInteger) || !std::isfinite(value))
        throw EngineError(MessageKind::Argument, keyword, {word});
    return value;
}

void RunSetCell(const Statement& statement, EngineSettings& settings) {
    if (statement.words.empty()) return;   // unchanged
    if (statement.words.size() > 1) throw EngineError(MessageKind::Argument, "too many arguments");
    std::string word = statement.words[0];
    std::transform(word.begin(), word.end(), word.begin(), [](unsigned char c) { return char(std::toupper(c)); });
    if (word == "MAXOF") { settings.cellRule = EngineSettings::Rule::MaxOf; return; }
    if (word == "MINOF") { settings.cellRule = EngineSettings::Rule::MinOf; return; }
    const double size = ParseCommandNumber(statement.words[0], "invalid cell size");
    if (!(size > 0)) throw EngineError(MessageKind::Argument, "invalid cell size", {statement.words[0]});
    settings.cellRule = EngineSettings::Rule::Explicit;
    settings.cellSize = size;
}

void RunSetWindow(const Statement& statement, EngineSettings& settings) {
    if (statement.words.empty()) return;
    if (statement.words.size() == 1) {
        std::string word = statement.words[0];
        std::transform(word.begin(), word.end(), word.begin(), [](unsigned char c) { return char(std::toupper(c)); });
        if (word == "MAXOF") { settings.windowRule = EngineSettings::Rule::MaxOf; return; }
        if (word == "MINOF") { settings.windowRule = EngineSettings::Rule::MinOf; return; }
        throw EngineError(MessageKind::Argument, "set window", {statement.words[0]});
    }
    if (statement.words.size() != 4) throw EngineError(MessageKind::Argument, "set window");
    double box[4];
    for (size_t index = 0; index < 4; ++index) box[index] = ParseCommandNumber(statement.words[index], "set window");
    if (!(box[0] < box[2]) || !(box[1] < box[3])) throw EngineError(MessageKind::Argument, "set window");
    settings.windowRule = EngineSettings::Rule::Explicit;
    std::copy(box, box + 4, settings.window);
}

void RunSetMask(const Statement& statement, EngineSettings& settings) {
    if (statement.words.size() != 1) throw EngineError(MessageKind::Argument, "set mask");
    std::string word = statement.words[0];
    std::string upper = word;
    std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return char(std::toupper(c)); });
    if (upper == "OFF") { settings.mask.clear(); return; }
    const LayerName name = dravis::ParseLayerName(word);
    const bool exists = name.kind == LayerName::Kind::Symbol ? CallbackSymbolExists(word) : dravis::LayerExists(name);
    if (!exists) throw EngineError(MessageKind::Argument, "open mask grid", {word});
    settings.mask = word;
}

void RunVerify(const Statement& statement, EngineSettings& settings) {
    if (statement.words.empty()) return;
    if (statement.words.size() > 1) throw EngineError(MessageKind::Argument, "too many arguments");
    std::string upper = statement.words[0];
    std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return char(std::toupper(c)); });
    if (upper == "OFF") settings.verify = EngineSettings::Verify::Off;
    else if (upper == "ON") settings.verify = EngineSettings::Verify::On;
    else if (upper == "ERROR") settings.verify = EngineSettings::Verify::Error;
    else throw EngineError(MessageKind::Argument, "not keyword", {statement.words[0]});
}

struct Box {
    double xmin, ymin, xmax, ymax;
};

// The analysis grid from the settings and the inputs. Without settings the cell is the
// largest of the inputs' and the window their intersection.
AnalysisGrid SettleGrid(const EngineSettings& settings, const std::vector<const dravis::LayerInfo*>& inputs) {
    AnalysisGrid grid;
    double cell = 0;
    switch (settings.cellRule) {
    case EngineSettings::Rule::Explicit: cell = settings.cellSize; break;
    case EngineSettings::Rule::MinOf:
        for (const auto* info : inputs) cell = cell == 0 ? info->CellX() : std::min(cell, info->CellX());
        break;
    case EngineSettings::Rule::MaxOf:
    case EngineSettings::Rule::Unset:
        for (const auto* info : inputs) cell = std::max(cell, info->CellX());
        break;
    }
    Box box{};
    bool haveBox = false;
    if (settings.windowRule == EngineSettings::Rule::Explicit) {
        box = {settings.window[0], settings.window[1], settings.window[2], settings.window[3]};
        haveBox = true;
    } else {
        const bool unionOf = settings.windowRule == EngineSettings::Rule::MaxOf;
        for (const auto* info : inputs) {
            const Box extent{info->XMin(), info->YMin(), info->XMax(), info->YMax()};
            if (!haveBox) { box = extent; haveBox = true; continue; }
            if (unionOf) {
                box = {std::min(box.xmin, extent.xmin), std::min(box.ymin, extent.ymin),
                       std::max(box.xmax, extent.xmax), std::max(box.ymax, extent.ymax)};
            } else {
                box = {std::max(box.xmin, extent.xmin), std::max(box.ymin, extent.ymin),
                       std::min(box.xmax, extent.xmax), std::min(box.ymax, extent.ymax)};
            }
        }
    }
    if (!(cell > 0) || !haveBox) throw EngineError(MessageKind::Parser, "Cellsize or analysis window are not set");
    if (!(box.xmin < box.xmax) || !(box.ymin < box.ymax))
        throw EngineError(MessageKind::Parser, "Unable to set analysis window");
    // Whole cells from the top-left corner; a box edge within a millionth of a cell of a
    // cell edge is taken as that edge.
    const double columns = std::ceil((box.xmax - box.xmin) / cell - 1e-6);
    const double rows = std::ceil((box.ymax - box.ymin) / cell - 1e-6);
    if (!(columns >= 1 && rows >= 1)) throw EngineError(MessageKind::Parser, "Unable to set analysis window");
    CheckWindowSize(columns, rows);
    grid.cellSize = cell;
    grid.columns = static_cast<int32_t>(columns);
    grid.rows = static_cast<int32_t>(rows);
    grid.xmin = box.xmin;
    grid.ymax = box.ymax;
    grid.xmax = box.xmin + grid.columns * cell;
    grid.ymin = box.ymax - grid.rows * cell;
    return grid;
}

bool IsSupportedOutput(const LayerName& name) {
    if (name.kind == LayerName::Kind::InMemory) return !name.key.empty();
    if (name.kind != LayerName::Kind::File) return false;
    std::string extension = fs::path(name.key).extension().string();
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return char(std::tolower(c)); });
    return extension.empty() || extension == ".tif" || extension == ".tiff";
}

using EvaluateChunk = std::function<void(Node&, Node*, int32_t, uint32_t*, dravis::EncodedStatistics&, Strip&,
                                         Strip&, const std::function<bool()>&)>;
using WriteChunk = std::function<void(int32_t, const uint32_t*, const dravis::EncodedStatistics&)>;

// How a tree may run. Symbol inputs count as local: their rows are staged on the statement's
// thread, a chunk's rows only, so a tree reading a halo of them stays on one thread.
struct TreeShape {
    bool onWorkers = true;
    bool halo = false;
};

TreeShape ShapeOf(const Node& root) {
    TreeShape shape;
    bool symbols = false;
    VisitTree(root, [&](const Node& node) {
        if (dynamic_cast<const CallbackInputNode*>(&node)) {
            symbols = true;
            return false;
        }
        if (node.ReadsHalo()) shape.halo = true;
        else if (!node.IsLocal()) shape.onWorkers = false;
        return true;
    });
    if (shape.halo && symbols) shape.onWorkers = false;
    return shape;
}

// Workers for a statement: only trees of local and halo nodes are copied, and only when
// there are chunks enough to share.
int32_t WorkerCount(const Node& root, const Node* mask, int32_t chunks) {
    if (!ShapeOf(root).onWorkers || (mask && !ShapeOf(*mask).onWorkers)) return 1;
    const int32_t hardware = static_cast<int32_t>(dalk::win::HardwareThreadCount());
    return std::max(1, std::min({hardware, kMaxWorkers, chunks}));
}

// How the rows are cut. A local tree reads strips of a few rows (so that they stay in the
// cache), in chunks of whole rows of output blocks. A tree reading a halo takes strips of
// about a tile row, so that the rows read twice are few; they are whole local chunks, or
// whole local strips within one, so that the output's statistics, gathered over the local
// strips' rows (StatisticsRows), stay the same to the last bit.
struct RowPlan {
    int32_t localRows = 1;   // rows of a local strip
    int32_t localChunk = 1;  // rows of a local chunk
    int32_t stripRows = 1;
    int32_t chunkRows = 1;
    // The rows from row up to where the statistics gather one part (a local strip's rows).
    int32_t StatisticsRows(int32_t row) const {
        const int32_t inChunk = row % localChunk;
        return std::min(localChunk, (inChunk / localRows + 1) * localRows) - inChunk;
    }
};

RowPlan PlanRows(const Node& root, const AnalysisGrid& grid, int32_t blockRows) {
    auto wholeBlocks = [&](int64_t rows) { return static_cast<int32_t>((rows + blockRows - 1) / blockRows * blockRows); };
    RowPlan plan;
    plan.localRows = static_cast<int32_t>(std::max<int64_t>(1, std::min<int64_t>(grid.rows, kStripCells / grid.columns)));
    plan.localChunk = wholeBlocks(std::max(blockRows, plan.localRows));
    plan.stripRows = plan.localRows;
    if (ShapeOf(root).halo) {
        const int64_t rows = std::max<int64_t>(plan.localRows, std::min<int64_t>(grid.rows, kHaloStripCells / grid.columns));
        const int32_t step = rows >= plan.localChunk ? plan.localChunk : plan.localRows;
        plan.stripRows = static_cast<int32_t>(rows - rows % step);
    }
    plan.chunkRows = wholeBlocks(std::max(blockRows, plan.stripRows));
    return plan;
}

// Chunks are evaluated by worker threads, each on a tree of its own (the statement parsed
// again, with datasets opened again; symbol sources are shared), and written in order on
// this thread, which also makes every hook call. At most twice as many chunks as workers
// are in flight. stage(n), when given, runs on this thread to make the symbol inputs of
// chunks [0, n) readable and answers how many are; workers take only those.
void RunChunksInParallel(const std::string& text, const EngineSettings& settings, const Resolver& statementResolver,
                         int32_t workers, int32_t chunks, size_t chunkCells, Context& context,
                         const EvaluateChunk& evaluate, const WriteChunk& write,
                         const std::function<void(int32_t)>& afterWrite, const std::function<int32_t(int32_t)>& stage) {
    struct Tree {
        explicit Tree(const std::string& mask) : resolver(mask) {}
        Resolver resolver;
        Statement statement;
        std::unique_ptr<Node> mask;
    };
    std::vector<std::unique_ptr<Tree>> trees;
    for (int32_t worker = 0; worker < workers; ++worker) {
        auto tree = std::make_unique<Tree>(settings.mask);
        tree->resolver.ShareCallbackSources(statementResolver);
        tree->statement = ParseStatement(text, tree->resolver);
        tree->mask = tree->resolver.MaskNode();
        tree->statement.expression->Prepare(context);
        if (tree->mask) tree->mask->Prepare(context);
        trees.push_back(std::move(tree));
    }
    struct Result {
        std::vector<uint32_t> cells;
        dravis::EncodedStatistics stats;
        bool done = false;
        std::exception_ptr error;
    };
    std::vector<Result> results(static_cast<size_t>(chunks));
    std::vector<std::vector<uint32_t>> spare;   // buffers of written chunks, reused
    std::mutex lock;
    std::condition_variable changed;
    int32_t nextChunk = 0, written = 0, staged = stage ? 0 : chunks;
    std::atomic<bool> stop{false};
    const int32_t window = 2 * workers;

    auto work = [&](Tree& tree) {
        Strip strip, maskStrip;
        for (;;) {
            int32_t chunk = 0;
            std::vector<uint32_t> cells;
            {
                std::unique_lock guard(lock);
                changed.wait(guard, [&] {
                    return stop || nextChunk >= chunks || (nextChunk < written + window && nextChunk < staged);
                });
                if (stop || nextChunk >= chunks) return;
                chunk = nextChunk++;
                if (!spare.empty()) { cells = std::move(spare.back()); spare.pop_back(); }
            }
            Result& result = results[static_cast<size_t>(chunk)];
            try {
                cells.resize(chunkCells);
                evaluate(*tree.statement.expression, tree.mask.get(), chunk, cells.data(), result.stats, strip, maskStrip,
                         [&] {
                             context.CheckBreak();
                             return !stop.load();
                         });
            } catch (...) {
                result.error = std::current_exception();
            }
            {
                std::lock_guard guard(lock);
                result.cells = std::move(cells);
                result.done = true;
            }
            changed.notify_all();
        }
    };
    // Stops and joins the workers on every way out, also when this thread fails.
    struct Crew {
        std::vector<std::thread> threads;
        std::atomic<bool>& stop;
        std::mutex& lock;
        std::condition_variable& changed;
        ~Crew() {
            {
                std::lock_guard guard(lock);
                stop = true;
            }
            changed.notify_all();
            for (std::thread& thread : threads) thread.join();
        }
    } crew{{}, stop, lock, changed};
    for (auto& tree : trees) crew.threads.emplace_back(work, std::ref(*tree));

    for (int32_t chunk = 0; chunk < chunks; ++chunk) {
        if (stage && staged < std::min(chunks, chunk + window)) {
            const int32_t ready = stage(std::min(chunks, chunk + window));
            {
                std::lock_guard guard(lock);
                staged = ready;
            }
            changed.notify_all();
        }
        Result& result = results[static_cast<size_t>(chunk)];
        {
            std::unique_lock guard(lock);
            changed.wait(guard, [&] { return result.done; });
        }
        if (result.error) std::rethrow_exception(result.error);
        write(chunk, result.cells.data(), result.stats);
        {
            std::lock_guard guard(lock);
            spare.push_back(std::move(result.cells));
            written = chunk + 1;
        }
        changed.notify_all();
        afterWrite(chunk);
    }
}

// Settles the context's grid over the resolver's inputs, the mask, the feature datasets under
// `root` (null for none) and further extents, with one spatial reference checked for every
// dataset, symbols' included, before any output exists; true when any grid took part (only
// grids give an output its projection).
bool SettleInputsGrid(Context& context, const EngineSettings& settings, const Resolver& resolver, const Node* root,
                      const std::vector<dravis::LayerInfo>& extents) {
    std::vector<ProjectedDataset> datasets;
    std::vector<std::string> seen;
    auto addDataset = [&](const std::string& identity, const std::string& name, const std::string& wkt,
                          int32_t kind = 3) {
        if (std::find(seen.begin(), seen.end(), identity) != seen.end()) return;
        seen.push_back(identity);
        datasets.push_back({name, wkt, kind});
    };
    auto addLayer = [&](const dravis::DirectLayer& layer) {
        addDataset(Identity(layer.Name()), layer.Name().text, layer.Info().wkt);
    };
    auto addSymbol = [&](const CallbackSource& source) {
        if (!source.Dataset().empty())
            addDataset(Identity(dravis::ParseLayerName(source.Dataset())), source.Dataset(), source.Info().wkt);
    };
    for (const InputNode* input : resolver.inputs) addLayer(input->Layer());
    for (const CallbackInputNode* input : resolver.callbackInputs) addSymbol(input->Source());
    if (resolver.directMask) addLayer(resolver.directMask->Layer());
    if (resolver.callbackMask) addSymbol(resolver.callbackMask->Source());
    const bool haveGrids = !datasets.empty();
    if (root)
        for (const auto& [path, featureWkt] : TreeFeatureDatasets(*root))
            if (!path.empty() && dravis::ParseLayerName(path).kind == LayerName::Kind::File)
                addDataset("feature:" + Identity(dravis::ParseLayerName(path)), path, featureWkt, 1);
    const std::string wkt = CheckInputProjections(datasets);

    std::vector<const dravis::LayerInfo*> infos;
    for (const InputNode* input : resolver.inputs) infos.push_back(&input->Layer().Info());
    for (const CallbackInputNode* input : resolver.callbackInputs) infos.push_back(&input->Source().Info());
    for (const dravis::LayerInfo& extent : extents) infos.push_back(&extent);
    context.grid = SettleGrid(settings, infos);
    context.grid.wkt = wkt;
    if (context.grid.wkt.empty())
        for (const auto* info : infos)
            if (!info->wkt.empty()) { context.grid.wkt = info->wkt; break; }
    return haveGrids;
}

void RunAssignment(const std::string& text, Statement& statement, const EngineSettings& settings, Resolver& resolver) {
    const LayerName output = dravis::ParseLayerName(statement.target);
    // Feature and table outputs: the root writes them itself (a feature symbol through the
    // library's writer callbacks).
    auto* ownOutput = dynamic_cast<OwnOutputNode*>(statement.expression.get());
    const bool symbolOutput = !ownOutput && output.kind == LayerName::Kind::Symbol;
    if (ownOutput) ownOutput->CheckTarget(output.kind == LayerName::Kind::Symbol ? output.text : output.key);
    else if (symbolOutput && !CallbackSymbolName(statement.target))
        throw EngineError(MessageKind::Argument, "grid not exist", {statement.target});
    else if (!symbolOutput && !IsSupportedOutput(output))
        throw EngineError(MessageKind::Io, "Output grid name %1% is not a supported name", {statement.target});

    // The mask is read like an input and also counts for the default window's SRS.
    std::unique_ptr<Node> mask = resolver.MaskNode();
    const InputNode* directMask = resolver.directMask;
    const CallbackInputNode* callbackMask = resolver.callbackMask;

    const std::string outputIdentity = Identity(output);
    for (const InputNode* input : resolver.inputs)
        if (Identity(input->Layer().Name()) == outputIdentity) throw EngineError(MessageKind::Parser, "Overwrite input grid", {statement.target});
    if (directMask && Identity(directMask->Layer().Name()) == outputIdentity)
        throw EngineError(MessageKind::Parser, "Overwrite input grid", {statement.target});
    if (symbolOutput) {
        for (const CallbackInputNode* input : resolver.callbackInputs)
            if (input->Source().Name() == statement.target) throw EngineError(MessageKind::Parser, "Overwrite input grid", {statement.target});
        if (callbackMask && callbackMask->Source().Name() == statement.target)
            throw EngineError(MessageKind::Parser, "Overwrite input grid", {statement.target});
    }

    const bool exists = ownOutput ? OwnOutputExists(output.key) : symbolOutput ? false : dravis::LayerExists(output);
    if (exists && settings.verify == EngineSettings::Verify::Error)
        throw EngineError(MessageKind::Argument, "output exist", {statement.target});

    Context context;
    const bool anyDataset = SettleInputsGrid(context, settings, resolver, statement.expression.get(),
                                             TreeExtents(*statement.expression, settings));

    // The library serves its rasters on the analysis window for the length of the statement.
    std::unique_ptr<CallbackWindow> callbackWindow;
    if (symbolOutput || !resolver.callbackInputs.empty() || callbackMask)
        callbackWindow = std::make_unique<CallbackWindow>(context.grid);

    Node& root = *statement.expression;
    root.Prepare(context);
    if (mask) mask->Prepare(context);
    if (ownOutput) {
        ownOutput->WriteOutput(context, output.kind == LayerName::Kind::Symbol ? output.text : output.key, mask.get());
        if (exists && settings.verify == EngineSettings::Verify::On)
            Report(MessageKind::InfoText, "Output " + statement.target + " replaced", {}, {});
        return;
    }

    dravis::OutputGeometry geometry;
    geometry.columns = context.grid.columns;
    geometry.rows = context.grid.rows;
    const double transform[6] = {context.grid.xmin, context.grid.cellSize, 0, context.grid.ymax, 0, -context.grid.cellSize};
    std::copy(transform, transform + 6, geometry.geoTransform);
    geometry.wkt = context.grid.wkt;
    std::string reason;
    std::unique_ptr<dravis::GridWriter> writer;
    std::unique_ptr<CallbackWriter> symbolWriter;
    if (symbolOutput) {
        symbolWriter = CallbackWriter::Create(statement.target, context.grid, root.type() == CellKind::Int32);
    } else {
        writer = dravis::GridWriter::Create(output, geometry, root.type() == CellKind::Int32, reason);
        if (!writer) throw EngineError(MessageKind::Io, "fail to create GRID %1%", {statement.target + " (" + reason + ")"});
    }

    // Rows go out a row of output blocks at a time; strips never cross such a chunk.
    const int32_t blockRows = std::max<int32_t>(1, writer ? writer->BlockRows() : 64);
    const RowPlan plan = PlanRows(root, context.grid, blockRows);
    const int32_t stripRows = plan.stripRows, chunkRows = plan.chunkRows;
    const int32_t chunks = (context.grid.rows + chunkRows - 1) / chunkRows;
    auto chunkLength = [&](int32_t chunk) { return std::min(chunkRows, context.grid.rows - chunk * chunkRows); };
    auto chunkStrips = [&](int32_t chunk) { return (chunkLength(chunk) + stripRows - 1) / stripRows; };
    int32_t steps = 0;
    for (int32_t chunk = 0; chunk < chunks; ++chunk) steps += chunkStrips(chunk);

    const std::string title = root.Name().empty() ? std::string("GRID") : root.Name();
    Progress(-1, title.c_str(), steps);
    bool progressOpen = true;
    try {
        const bool isInteger = root.type() == CellKind::Int32;
        const size_t columns = static_cast<size_t>(context.grid.columns);
        // Evaluates the rows of one chunk with a tree; afterStrip runs after each strip.
        auto evaluate = [&](Node& tree, Node* treeMask, int32_t chunk, uint32_t* cells,
                            dravis::EncodedStatistics& stats, Strip& strip, Strip& maskStrip,
                            const std::function<bool()>& afterStrip) {
            const int32_t first = chunk * chunkRows;
            const int32_t end = first + chunkLength(chunk);
            for (int32_t row0 = first; row0 < end; row0 += stripRows) {
                const int32_t rows = std::min(stripRows, end - row0);
                tree.Read(context, row0, rows, strip);
                if (treeMask) ApplyMask(*treeMask, context, strip, maskStrip);
                for (int32_t at = row0; at < row0 + rows;) {
                    const int32_t part = std::min(plan.StatisticsRows(at), row0 + rows - at);
                    const size_t offset = static_cast<size_t>(at - row0) * columns;
                    dravis::GridWriter::Encode(isInteger, static_cast<size_t>(part) * columns, strip.values.data() + offset,
                                               strip.valid.data() + offset,
                                               cells + static_cast<size_t>(at - first) * columns, stats);
                    at += part;
                }
                if (!afterStrip()) return;
            }
        };
        auto write = [&](int32_t chunk, const uint32_t* cells, const dravis::EncodedStatistics& stats) {
            if (symbolWriter) {
                symbolWriter->WriteEncoded(chunk * chunkRows, chunkLength(chunk), cells);
                return;
            }
            if (!writer->WriteEncoded(chunk * chunkRows, chunkLength(chunk), cells, stats, reason))
                throw EngineError(MessageKind::Io, "Error in Writing Row to Grid. %1%", {statement.target + " (" + reason + ")"});
        };

        const int32_t workers = WorkerCount(root, mask.get(), chunks);
        // Symbol inputs of a statement on workers: this thread reads them ahead in windows of
        // whole chunks, kStageCells over all of them at a time (at least one chunk), whole
        // multiples of 256 rows (a common tile height) where that fits.
        std::vector<std::shared_ptr<CallbackSource>> stagedSources;
        if (workers > 1) stagedSources = resolver.CallbackSources();
        for (const auto& source : stagedSources) source->StartStaging();
        const int64_t stageCells = kStageCells / std::max<int64_t>(1, static_cast<int64_t>(stagedSources.size()));
        int32_t stageRows = chunkRows * static_cast<int32_t>(std::clamp<int64_t>(
                                            stageCells / (int64_t(chunkRows) * context.grid.columns), 1, chunks));
        if (256 % chunkRows == 0 && stageRows >= 256) stageRows -= stageRows % 256;
        int32_t stagedRows = 0;
        auto stage = [&](int32_t needed) {
            const int32_t rows = std::min(context.grid.rows, needed * chunkRows);
            for (; stagedRows < rows; stagedRows += stageRows)
                for (const auto& source : stagedSources) source->StageRows(stagedRows, stageRows, context.grid.columns);
            return stagedRows >= context.grid.rows ? chunks : stagedRows / chunkRows;
        };
        int32_t step = 0;
        context.CheckBreak();
        if (workers <= 1) {
            Strip strip, maskStrip;
            std::vector<uint32_t> cells;
            for (int32_t chunk = 0; chunk < chunks; ++chunk) {
                cells.resize(static_cast<size_t>(chunkLength(chunk)) * columns);
                dravis::EncodedStatistics stats;
                evaluate(root, mask.get(), chunk, cells.data(), stats, strip, maskStrip, [&] {
                    Progress(++step, "", steps);
                    context.CheckBreak();
                    return true;
                });
                write(chunk, cells.data(), stats);
            }
        } else {
            RunChunksInParallel(
                text, settings, resolver, workers, chunks, static_cast<size_t>(chunkRows) * columns, context, evaluate,
                write,
                [&](int32_t chunk) {
                    for (const auto& source : stagedSources) source->DropStagedBefore((chunk + 1) * chunkRows);
                    for (int32_t strip = 0; strip < chunkStrips(chunk); ++strip) {
                        Progress(++step, "", steps);
                        context.CheckBreak();
                    }
                },
                stagedSources.empty() ? std::function<int32_t(int32_t)>() : stage);
        }
        if (symbolWriter) symbolWriter->Commit();
        else if (!writer->Commit(reason))
            throw EngineError(MessageKind::Io, "fail to create GRID %1%", {statement.target + " (" + reason + ")"});
        if (!symbolWriter && !CopyProjectionToOutput(statement.target, anyDataset)) {
            dravis::DeleteLayer(output);   // an output without its projection is not the result
            throw EngineError(MessageKind::Io, "fail to create GRID %1%",
                              {statement.target + " (the projection could not be copied)"});
        }
        if (const auto* table = dynamic_cast<const ValueTableNode*>(&root);
            table && !symbolWriter && output.kind == LayerName::Kind::File && !table->WriteValueTable(output.key, reason)) {
            dravis::DeleteLayer(output);   // a region grid without its table is not the result
            throw EngineError(MessageKind::Io, "error in building VAT for %1%", {statement.target + " (" + reason + ")"});
        }
    } catch (const EngineError& error) {
        // After a user's stop the progress run is left to the progressor, which already
        // closed it; ending it again would hide the stop.
        if (error.text() == kInterrupted) progressOpen = false;
        if (progressOpen) Progress(-2, "", 0);
        throw;
    } catch (...) {
        Progress(-2, "", 0);
        throw;
    }
    Progress(-2, "", 0);
    if (exists && settings.verify == EngineSettings::Verify::On)
        Report(MessageKind::InfoText, "Output " + statement.target + " replaced", {}, {});
}

}  // namespace

EngineSettings& CurrentSettings() {
    thread_local EngineSettings settings;
    return settings;
}

int32_t RunReported(const std::string& text, const std::function<void()>& body) {
    try {
        body();
        return 0;
    } catch (const EngineError& error) {
        Report(error, text);
    } catch (const ReportedFailure&) {
    } catch (const std::bad_alloc&) {
        Report(MessageKind::Io, "out of memory", {}, {});
    } catch (const std::exception& error) {
        Report(MessageKind::Parser, "Run-time error - ***", {error.what()}, {});
    } catch (...) {
        Report(MessageKind::Parser, "Run-time error - ***", {}, {}, text);
    }
    return -1;
}

int32_t RunStatement(const char* text) {
    return RunReported(text ? text : "", [&] {
        dalk::legacy::ClearBreakFlag();
        if (!text) throw EngineError(MessageKind::Parser, "Syntax error at or near symbol end of statement", {"end of statement"});
        EngineSettings& settings = CurrentSettings();
        Resolver resolver(settings.mask);
        struct WindowEnd {
            const Resolver& resolver;
            ~WindowEnd() {
                if (!resolver.CallbackSources().empty()) EndCallbackWindow();
            }
        } windowEnd{resolver};
        Statement statement = ParseStatement(text, resolver);
        switch (statement.kind) {
        case StatementKind::SetCell: RunSetCell(statement, settings); break;
        case StatementKind::SetWindow: RunSetWindow(statement, settings); break;
        case StatementKind::SetMask: RunSetMask(statement, settings); break;
        case StatementKind::Verify: RunVerify(statement, settings); break;
        case StatementKind::BuildVat: RunBuildVat(statement); break;
        case StatementKind::MergeVat: { Context context; RunMergeVat(statement, context); break; }
        case StatementKind::StatementFile: RunStatementFileCommand(text); break;
        case StatementKind::MakeStack: RunMakeStack(statement); break;
        case StatementKind::Assignment: RunAssignment(text, statement, settings, resolver); break;
        }
    });
}

void ReportWarning(const std::string& text) { Report(MessageKind::WarningText, text, {}, {}); }

void ReadGridStrips(const std::string& title, const std::vector<std::string>& names, int64_t stripCells,
                    const StripVisitor& visit) {
    dalk::legacy::ClearBreakFlag();
    const EngineSettings& settings = CurrentSettings();
    // The mask is read once per strip beside the grids and applied to each of them.
    Resolver resolver(settings.mask, /*inputsUnmasked=*/true);
    std::vector<NodePtr> nodes;
    for (const std::string& name : names) nodes.push_back(resolver.Resolve(name, 0));
    std::unique_ptr<Node> mask = resolver.MaskNode();
    Context context;
    SettleInputsGrid(context, settings, resolver, nullptr, {});
    std::unique_ptr<CallbackWindow> callbackWindow;
    if (!resolver.callbackInputs.empty() || resolver.callbackMask)
        callbackWindow = std::make_unique<CallbackWindow>(context.grid);
    for (NodePtr& node : nodes) node->Prepare(context);
    if (mask) mask->Prepare(context);

    const AnalysisGrid& grid = context.grid;
    const int32_t stripRows =
        static_cast<int32_t>(std::max<int64_t>(1, std::min<int64_t>(grid.rows, stripCells / grid.columns)));
    const int32_t steps = (grid.rows + stripRows - 1) / stripRows;
    Progress(-1, title.c_str(), steps);
    std::vector<Strip> strips(nodes.size());
    Strip maskStrip;
    // Grids of our own, each its own dataset, are read side by side; the library's symbols
    // are served on the calling thread only.
    std::vector<std::pair<Node*, Strip*>> reads;
    for (size_t index = 0; index < nodes.size(); ++index) reads.emplace_back(nodes[index].get(), &strips[index]);
    if (mask) reads.emplace_back(mask.get(), &maskStrip);
    std::vector<const InputSource*> sources;
    for (const auto& [node, strip] : reads)
        if (auto* input = dynamic_cast<InputNode*>(node)) sources.push_back(&input->Source());
    std::sort(sources.begin(), sources.end());
    const bool sideBySide = reads.size() > 1 && sources.size() == reads.size() &&
                            std::adjacent_find(sources.begin(), sources.end()) == sources.end();
    auto readAll = [&](int32_t row0, int32_t rows) {
        if (!sideBySide) {
            for (auto& [node, strip] : reads) node->Read(context, row0, rows, *strip);
            return;
        }
        std::vector<std::exception_ptr> failures(reads.size());
        std::vector<std::thread> threads;
        for (size_t index = 1; index < reads.size(); ++index)
            threads.emplace_back([&, index] {
                try {
                    reads[index].first->Read(context, row0, rows, *reads[index].second);
                } catch (...) {
                    failures[index] = std::current_exception();
                }
            });
        try {
            reads[0].first->Read(context, row0, rows, *reads[0].second);
        } catch (...) {
            failures[0] = std::current_exception();
        }
        for (std::thread& thread : threads) thread.join();
        for (const std::exception_ptr& failure : failures)
            if (failure) std::rethrow_exception(failure);
    };
    try {
        for (int32_t row0 = 0, step = 0; row0 < grid.rows; row0 += stripRows) {
            context.CheckBreak();
            const int32_t rows = std::min(stripRows, grid.rows - row0);
            readAll(row0, rows);
            if (mask) {
                for (Strip& strip : strips)
                    for (size_t cell = 0; cell < strip.CellCount(); ++cell) strip.valid[cell] &= maskStrip.valid[cell];
            }
            visit(grid, strips);
            Progress(++step, "", steps);
        }
        context.CheckBreak();
    } catch (const EngineError& error) {
        if (error.text() != kInterrupted) Progress(-2, "", 0);
        throw;
    } catch (...) {
        Progress(-2, "", 0);
        throw;
    }
    Progress(-2, "", 0);
}

}  // namespace dalk::eval
