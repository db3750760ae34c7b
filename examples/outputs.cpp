/*
 * Lets a command write its outputs in hidden folders beside their targets and moves them into
 * place on Commit. Stage checks a target and makes its folder; the run writes there, directly or
 * through LinkOutput. Commit first restores names and finishes rasters, then renames the results
 * to their targets. Discard, which the destructor also calls, removes whatever temporary folders
 * remain. A process-wide set of those folders, guarded by one mutex, lets the interrupt watcher
 * clean up without access to a StagedOutputs object.
 */
#include "examples/outputs.h"

#include "examples/interrupt.h"

#include <cpl_conv.h>
#include <cpl_error.h>
#include <cpl_string.h>
#include <gdal.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <mutex>
#include <set>
#include <system_error>
#include <unistd.h>

namespace dalkhost::cli {

namespace fs = std::filesystem;

namespace {

// Staging folders of the process, for the interrupt watcher; commits hold the mutex.
std::mutex& StagingMutex() {
    static std::mutex mutex;
    return mutex;
}
// Making a folder and adding it here happen under one hold of the mutex, so the watcher cannot run
// in between and miss it.
std::set<std::string>& StagingFolders() {
    static std::set<std::string> folders;
    return folders;
}

// Silences GDAL's messages for the length of a scope. GDAL still records the last error, so
// GdalReason works inside it. Handlers form a stack, and a copy of this object would pop one
// handler too many.
struct QuietGdal {
    QuietGdal() { CPLPushErrorHandler(CPLQuietErrorHandler); }
    ~QuietGdal() { CPLPopErrorHandler(); }
    QuietGdal(const QuietGdal&) = delete;
    QuietGdal& operator=(const QuietGdal&) = delete;
};

// Reads GDAL's last recorded message, so it has to run before another GDAL call replaces it.
// Callers reset the error state first where an older message must not be reported.
std::string GdalReason() {
    const char* message = CPLGetLastErrorMsg();
    return message && *message ? std::string(message) : std::string("no reason given");
}

// None also covers a path whose status cannot be read, and OtherFile a file in which GDAL finds
// neither bands nor layers.
enum class Existing { None, Folder, Raster, Vector, OtherFile };

// Classifies what already stands at a target by opening it, not by its extension. Links are
// followed, so a link to a raster counts as a raster. A folder is never opened, even if GDAL could
// read it as a dataset. When a file holds both bands and layers, the raster wins.
Existing ExistingKind(const fs::path& path) {
    std::error_code ec;
    const fs::file_status status = fs::status(path, ec);
    if (ec || !fs::exists(status)) return Existing::None;
    if (fs::is_directory(status)) return Existing::Folder;
    QuietGdal quiet;
    GDALDatasetH dataset = GDALOpenEx(path.c_str(), GDAL_OF_RASTER | GDAL_OF_VECTOR | GDAL_OF_READONLY, nullptr,
                                      nullptr, nullptr);
    if (!dataset) return Existing::OtherFile;
    const bool raster = GDALGetRasterCount(dataset) > 0;
    const bool vector = GDALDatasetGetLayerCount(dataset) > 0;
    GDALClose(dataset);
    return raster ? Existing::Raster : vector ? Existing::Vector : Existing::OtherFile;
}

const char* KindWord(Existing kind) {
    switch (kind) {
    case Existing::Raster: return "a raster";
    case Existing::Vector: return "a table or feature class";
    case Existing::Folder: return "a folder";
    default: return "a file";
    }
}

// Keeps an output from replacing data of another sort: a table cannot replace a raster, nor a
// raster a table. A file that GDAL does not recognize may be replaced by each kind, and a folder
// by none.
bool Compatible(OutputKind kind, Existing existing) {
    switch (kind) {
    case OutputKind::Raster: return existing == Existing::Raster || existing == Existing::OtherFile;
    case OutputKind::Table:
    case OutputKind::Features: return existing == Existing::Vector || existing == Existing::OtherFile;
    case OutputKind::File: return existing == Existing::OtherFile;
    }
    return false;
}

// The files beside a target that belong to its dataset; a replaced target loses the stale ones.
std::vector<fs::path> Companions(const fs::path& target, OutputKind kind) {
    const std::string ext = LowerExtension(target.string());
    // Two naming habits are needed: withExtension turns "roads.shp" into "roads.dbf", while
    // withSuffix turns "dem.tif" into "dem.tif.ovr".
    auto withExtension = [&](const char* replacement) { return fs::path(target).replace_extension(replacement); };
    auto withSuffix = [&](const char* suffix) { return fs::path(target.string() + suffix); };
    if (kind == OutputKind::Raster)
        return {withSuffix(".aux.xml"), withSuffix(".ovr"), withSuffix(".msk"), withSuffix(".vat.dbf"), withSuffix(".vat.cpg")};
    if (ext == ".csv") return {withExtension(".csvt"), withExtension(".prj")};
    if (ext == ".dbf") return {withExtension(".cpg")};
    if (ext == ".shp")
        return {withExtension(".shx"), withExtension(".dbf"), withExtension(".prj"), withExtension(".cpg"),
                withExtension(".qix"), withExtension(".sbn"), withExtension(".sbx"), withSuffix(".xml")};
    return {};
}

// rename(2) that fails with EEXIST instead of replacing `to`.
int RenameNoReplace(const fs::path& from, const fs::path& to) {
#ifdef RENAME_NOREPLACE
    if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    // These two errors mean that the kernel or the filesystem lacks the flag, and only then is the
    // hard link tried. Another error, such as EEXIST, is already the answer.
    if (errno != EINVAL && errno != ENOSYS) return errno;
#endif
    // A hard link is made only when `to` does not exist; the staged name then goes.
    if (link(from.c_str(), to.c_str()) != 0) return errno;
    unlink(from.c_str());
    return 0;
}

// Swaps `from` and an existing `to`, so the replaced file ends up at `from`. A rename over an
// existing file makes some filesystems write the new file's cells out before the rename
// returns (a large output then waits for its own writeback); an exchange does not. Answers
// errno, and EINVAL or ENOSYS where exchanges are not supported.
int ExchangeExisting(const fs::path& from, const fs::path& to) {
#ifdef RENAME_EXCHANGE
    return renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_EXCHANGE) == 0 ? 0 : errno;
#else
    (void)from;
    (void)to;
    return ENOSYS;
#endif
}

// GDAL's progress callback: stop the copy once Ctrl-C was pressed.
int CPL_STDCALL StopOnInterrupt(double, const char*, void*) { return InterruptRequested() ? FALSE : TRUE; }

// GDAL's block cache held small while an output is re-encoded into the default 256 x 256
// tiles: the copy passes over every block once, and a cache that fills with the whole raster
// only adds fresh memory to touch (the re-encode took about twice as long). It still holds
// a few rows of tiles, so tiles are written whole and in order, and the file's bytes are
// the same. Asked-for formats and options keep GDAL's own cache.
class SmallBlockCache {
public:
    SmallBlockCache(GDALDatasetH source, bool active) : m_saved(GDALGetCacheMax64()) {
        // m_saved is filled in either way, so the destructor can restore it without asking whether
        // the limit was changed.
        if (!active) return;
        // Sums one row of 256-high tiles over all bands; four such rows are wanted, but at least
        // 32 MiB. One 4-byte band 10000 cells wide has 10,240,000 bytes a row, so 40,960,000 are
        // wanted. At 5000 cells wide, four rows make 20,480,000 and the 32 MiB floor applies.
        int64_t rowBytes = 0;
        for (int b = 1; b <= GDALGetRasterCount(source); ++b)
            rowBytes += int64_t(GDALGetRasterXSize(source)) * 256 *
                        GDALGetDataTypeSizeBytes(GDALGetRasterDataType(GDALGetRasterBand(source, b)));
        const int64_t wanted = std::max<int64_t>(int64_t(32) << 20, 4 * rowBytes);
        // The limit is only ever lowered; a user's smaller cache stays as it is.
        if (wanted < m_saved) GDALSetCacheMax64(wanted);
    }
    // The limit applies to the whole process, so it has to be put back when the copy is over.
    ~SmallBlockCache() { GDALSetCacheMax64(m_saved); }
    SmallBlockCache(const SmallBlockCache&) = delete;
    SmallBlockCache& operator=(const SmallBlockCache&) = delete;

private:
    GIntBig m_saved;
};

// Tells tiles from strips by the first band's block size. A strip is as wide as the raster, so
// another block width means tiles. In a raster exactly one block wide, only a square block more
// than one row high counts: with 256 columns, 256 x 256 is tiled and 256 x 1 is not.
bool IsTiled(GDALDatasetH dataset) {
    GDALRasterBandH band = GDALGetRasterBand(dataset, 1);
    if (!band) return false;
    int blockX = 0, blockY = 0;
    GDALGetBlockSize(band, &blockX, &blockY);
    return blockX != GDALGetRasterXSize(dataset) || (blockY > 1 && blockY == blockX);
}

}  // namespace

bool SameFile(const fs::path& a, const fs::path& b) {
    std::error_code ec;
    // Existing files are compared by identity, so two spellings or a link to the same file match.
    // A target that does not exist yet cannot be compared that way and falls through to the
    // normalized absolute paths.
    if (fs::equivalent(a, b, ec) && !ec) return true;
    return fs::absolute(a, ec).lexically_normal() == fs::absolute(b, ec).lexically_normal();
}

std::string LowerExtension(const std::string& path) {
    std::string ext = fs::path(path).extension().string();
    // Only ASCII letters are folded, so the result does not depend on the locale: "Dem.TIF" gives
    // ".tif".
    for (char& c : ext) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return ext;
}

// Without a successful Commit this deletes the staged results; after one it clears away the
// emptied folders.
StagedOutputs::~StagedOutputs() { Discard(); }

// An empty format together with no options means that nothing was asked for, and FinishRaster then
// keeps its tiled GeoTIFF default.
void StagedOutputs::SetRasterFormat(std::string format, std::vector<std::string> creationOptions) {
    m_format = std::move(format);
    m_creationOptions = std::move(creationOptions);
}

// Answers the path the run should write to, or an empty string with the exit code and message set.
// Code 2 stands for a request that cannot be accepted as given, 1 for a folder that cannot be
// written. The checks come before the folder is made, so a refused target leaves nothing on disk.
std::string StagedOutputs::Stage(const std::string& target, OutputKind kind, int* exitCode, std::string* error) {
    auto refuse = [&](int code, std::string text) {
        *exitCode = code;
        *error = std::move(text);
        return std::string();
    };
    if (target.empty()) return refuse(2, "an output path is empty");
    std::error_code ec;
    // Normalizing lets later comparisons work on plain paths. A target that ends in a slash has no
    // file name and is refused.
    const fs::path absolute = fs::absolute(target, ec).lexically_normal();
    if (ec || !absolute.has_filename()) return refuse(2, "'" + target + "' names no file");
    const fs::path folder = absolute.parent_path();
    for (const Entry& other : m_entries)
        if (SameFile(other.target, absolute)) return refuse(2, "'" + target + "' is named as two outputs");
    for (const std::string& input : m_inputs)
        if (SameFile(input, absolute)) return refuse(2, "the output '" + target + "' is also an input");
    // The kind is checked before the overwrite option, so --overwrite does not let a table replace
    // a raster.
    const Existing existing = ExistingKind(absolute);
    if (existing != Existing::None && !Compatible(kind, existing))
        return refuse(2, "'" + target + "' is " + KindWord(existing) + "; it is not replaced by this output");
    // A table beside a shapefile of that name is the shapefile's attribute table.
    if (kind == OutputKind::Table && LowerExtension(target) == ".dbf") {
        const fs::path shapefile = fs::path(absolute).replace_extension(".shp");
        if (fs::exists(shapefile, ec))
            return refuse(2, "'" + target + "' belongs to the shapefile '" + shapefile.filename().string() +
                                 "'; it is not replaced by this output");
    }
    if (existing != Existing::None && !m_overwrite)
        return refuse(2, "'" + target + "' exists; give --overwrite to replace it");
    const fs::file_status folderStatus = fs::status(folder, ec);
    if (ec || !fs::is_directory(folderStatus))
        return refuse(1, "cannot write '" + target + "': the folder '" + folder.string() + "' does not exist");
    // Reports a folder without write permission before any work is done; mkdtemp below can still
    // fail for other reasons.
    if (access(folder.c_str(), W_OK | X_OK) != 0)
        return refuse(1, "cannot write in the folder '" + folder.string() + "': " + std::strerror(errno));
    // The folder is hidden and sits beside the target, as in ".dem.tif.XXXXXX" with the X's filled
    // in. Being in the same parent folder lets the commit use renames, which cannot cross
    // filesystems.
    std::string pattern = (folder / ("." + absolute.filename().string() + ".XXXXXX")).string();
    std::string staging;
    {
        std::lock_guard<std::mutex> lock(StagingMutex());
        if (!mkdtemp(pattern.data()))
            return refuse(1, "cannot write in the folder '" + folder.string() + "': " + std::strerror(errno));
        staging = pattern;
        StagingFolders().insert(staging);
    }
    // The staged file keeps the target's file name, so its extension and the names of its
    // companions are already the final ones.
    Entry entry{absolute.string(), staging, (fs::path(staging) / absolute.filename()).string(), kind};
    m_entries.push_back(entry);
    return entry.staged;
}

// Finds the dataset that a word refers to. A word that exists as a path is answered as it stands.
// Otherwise the part after the last dot is dropped: "dem.tif.Count" gives "dem.tif" if that is a
// regular file. An empty result means that neither was found.
std::string DatasetOfWord(const std::string& word) {
    std::error_code ec;
    if (word.empty()) return {};
    if (fs::exists(word, ec)) return word;
    const size_t dot = word.rfind('.');
    const size_t slash = word.find_last_of('/');
    // The dot has to be in the last path component, so "data.v2/dem" is not cut into "data".
    if (dot == std::string::npos || dot == 0 || (slash != std::string::npos && dot < slash)) return {};
    const std::string grid = word.substr(0, dot);
    return fs::is_regular_file(grid, ec) ? grid : std::string();
}

// Answers a fresh numbered path inside one temporary folder, which is made at the first call and
// shared by later ones. The path itself is not created; the callers make a folder or a link there.
// They must already hold the staging mutex, because this adds to the shared set without locking.
std::string StagedOutputs::LinkFolder(std::string* error) {
    if (m_links.empty()) {
        // A temporary directory whose path holds a blank would defeat the purpose.
        const char* tmp = std::getenv("TMPDIR");
        std::string base = tmp && *tmp && !std::strpbrk(tmp, " \t\r\n(),'") ? tmp : "/tmp";
        std::string pattern = base + "/dalkhost.XXXXXX";
        if (!mkdtemp(pattern.data())) {
            *error = "cannot make a folder in '" + base + "': " + std::strerror(errno);
            return {};
        }
        m_links = pattern;
        StagingFolders().insert(m_links);
    }
    return (fs::path(m_links) / std::to_string(m_linkCount++)).string();
}

// Makes an input reachable under another name without copying it. A new folder receives symbolic
// links to the file and its companions, renamed to match, and the path of the main link is
// answered. An empty string means failure, with the message set.
std::string StagedOutputs::Link(const std::string& path, const std::string& name, std::string* error) {
    std::lock_guard<std::mutex> lock(StagingMutex());
    const std::string link = LinkFolder(error);
    if (link.empty()) return {};
    std::error_code ec;
    const fs::path to = fs::absolute(path, ec).lexically_normal();
    // A dataset is its file and the companions that begin with its name or stem.
    if (!fs::create_directory(link, ec) || ec) {
        *error = "cannot make a folder in '" + m_links + "': " + ec.message();
        return {};
    }
    const std::string file = to.filename().string(), stem = to.stem().string(), newStem = fs::path(name).stem().string();
    for (const auto& entry : fs::directory_iterator(to.parent_path(), ec)) {
        const std::string other = entry.path().filename().string();
        std::string linked;
        // With "my dem.tif" linked as "g1", "my dem.tif.ovr" becomes "g1.ovr" and "my dem.tfw"
        // becomes "g1.tfw". The full name has to be tested first: the stem rule also matches the
        // first of these and would make it "g1.tif.ovr".
        if (other == file || other.rfind(file + ".", 0) == 0) linked = name + other.substr(file.size());
        else if (other.rfind(stem + ".", 0) == 0) linked = newStem + other.substr(stem.size());
        else continue;
        std::error_code linkError;
        // A companion that cannot be linked is passed over. Only the link to the dataset itself is
        // required, and it is checked after the loop.
        fs::create_symlink(entry.path(), fs::path(link) / linked, linkError);
    }
    if (ec || !fs::is_symlink(fs::path(link) / name, ec)) {
        *error = "cannot link '" + path + "'" + (ec ? ": " + ec.message() : ": it does not exist");
        return {};
    }
    return (fs::path(link) / name).string();
}

// Gives a staged output a second path with a name of the caller's choice. The link leads to the
// whole staging folder, so companions written beside the file land there too. `staged` must be
// exactly the string that Stage returned.
std::string StagedOutputs::LinkOutput(const std::string& staged, const std::string& name, std::string* error) {
    std::lock_guard<std::mutex> lock(StagingMutex());
    const auto entry = std::find_if(m_entries.begin(), m_entries.end(), [&](const Entry& e) { return e.staged == staged; });
    if (entry == m_entries.end()) {
        *error = "'" + staged + "' is no staged output";
        return {};
    }
    const std::string link = LinkFolder(error);
    if (link.empty()) return {};
    std::error_code ec;
    fs::create_directory_symlink(entry->folder, link, ec);
    if (ec) {
        *error = "cannot write '" + entry->target + "': " + ec.message();
        return {};
    }
    // A name that differs from the staged one is remembered, and TakeWrittenName changes it back
    // during the commit.
    if (name != fs::path(staged).filename().string()) entry->writtenAs = name;
    return (fs::path(link) / name).string();
}

// The files the run wrote under another name take the target's (its companions too).
bool StagedOutputs::TakeWrittenName(const Entry& entry, std::string* error) const {
    if (entry.writtenAs.empty()) return true;
    const std::string name = fs::path(entry.target).filename().string(), stem = fs::path(name).stem().string();
    const std::string written = entry.writtenAs, writtenStem = fs::path(written).stem().string();
    std::error_code ec;
    // The renames are collected first and done after the loop, because changing a folder while it
    // is being read can make entries show up twice or not at all.
    std::vector<std::pair<fs::path, fs::path>> moves;
    for (const auto& file : fs::directory_iterator(entry.folder, ec)) {
        const std::string other = file.path().filename().string();
        // For the target "roads.shp" written as "g1.shp", "g1.shp.xml" becomes "roads.shp.xml" by
        // this rule and "g1.dbf" becomes "roads.dbf" by the stem rule below.
        if (other == written || other.rfind(written + ".", 0) == 0)
            moves.emplace_back(file.path(), fs::path(entry.folder) / (name + other.substr(written.size())));
        else if (other.rfind(writtenStem + ".", 0) == 0)
            moves.emplace_back(file.path(), fs::path(entry.folder) / (stem + other.substr(writtenStem.size())));
    }
    for (const auto& [from, to] : moves) {
        fs::rename(from, to, ec);
        if (ec) {
            *error = "cannot write '" + entry.target + "': " + ec.message();
            return false;
        }
    }
    return true;
}

// Makes a working folder inside `folder` that belongs to no output: Commit never looks at it, and
// Discard or the interrupt watcher removes it.
std::string StagedOutputs::Scratch(const std::string& folder, std::string* error) {
    std::string pattern = (fs::path(folder) / ".dalkhost.XXXXXX").string();
    std::lock_guard<std::mutex> lock(StagingMutex());
    if (!mkdtemp(pattern.data())) {
        *error = "cannot write in the folder '" + folder + "': " + std::strerror(errno);
        return {};
    }
    StagingFolders().insert(pattern);
    m_scratch.push_back(pattern);
    return pattern;
}

// Makes a folder with its missing parents and remembers which levels were new, so that Discard can
// take back those and leave folders that were there before.
bool StagedOutputs::MakeFolder(const std::string& folder, std::string* error) {
    std::error_code ec, probe;
    std::vector<std::string> missing;
    // Climbs from the wanted folder until a level exists, so the list runs from the deepest level
    // up. For "/a/b/c" with only "/a" present it holds "/a/b/c" and then "/a/b", the order in
    // which they can be removed.
    for (fs::path level = fs::absolute(folder, ec).lexically_normal(); !ec && level.has_relative_path() &&
                                                                       !fs::exists(fs::symlink_status(level, probe));
         level = level.parent_path())
        missing.push_back(level.string());
    ec.clear();
    fs::create_directories(folder, ec);
    if (ec) {
        *error = "cannot make the folder '" + folder + "': " + ec.message();
        return false;
    }
    m_made.insert(m_made.end(), missing.begin(), missing.end());
    return true;
}

namespace {

// Whether no cell of any band has a value; stops at the first that has one.
bool HoldsNoValue(GDALDatasetH dataset) {
    const int width = GDALGetRasterXSize(dataset), height = GDALGetRasterYSize(dataset);
    for (int b = 1; b <= GDALGetRasterCount(dataset); ++b) {
        GDALRasterBandH band = GDALGetRasterBand(dataset, b);
        // Such a band has neither a nodata value nor a mask, so each cell counts as a value and
        // nothing has to be read.
        if (GDALGetMaskFlags(band) & GMF_ALL_VALID) return false;
        GDALRasterBandH mask = GDALGetMaskBand(band);
        int blockX = 0, blockY = 0;
        GDALGetBlockSize(band, &blockX, &blockY);
        // Strips are as high as the band's blocks, so a block is not read again for the next
        // strip. A block taller than the raster is cut to its height.
        const int rows = std::max(1, std::min(blockY, height));
        std::vector<GByte> strip(size_t(width) * size_t(rows));
        for (int row = 0; row < height; row += rows) {
            // The last strip may be shorter: 1000 rows in strips of 256 leave 232.
            const int count = std::min(rows, height - row);
            if (GDALRasterIO(mask, GF_Read, 0, row, width, count, strip.data(), width, count, GDT_Byte, 0, 0) != CE_None)
                return false;  // what does not read is not called empty
            // A nonzero mask byte marks a cell with a value. Only the rows just read are tested,
            // since after a short strip the rest of the buffer still holds the previous one.
            if (std::any_of(strip.begin(), strip.begin() + ptrdiff_t(width) * count, [](GByte v) { return v != 0; }))
                return false;
        }
    }
    // A dataset without bands is not reported as empty.
    return GDALGetRasterCount(dataset) > 0;
}

}  // namespace

// Checks that a staged raster can be read back and brings it into its final encoding. A file that
// is already tiled stays as it is when nothing was asked for. Otherwise a copy goes into the
// subfolder "encoded", which CommitOne prefers over the first file.
bool StagedOutputs::FinishRaster(const Entry& entry, std::string* error) {
    const std::string name = fs::path(entry.target).filename().string();
    QuietGdal quiet;
    CPLErrorReset();
    GDALDatasetH source = GDALOpenEx(entry.staged.c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY, nullptr, nullptr, nullptr);
    if (!source) {
        *error = "the raster written for '" + entry.target + "' does not read back: " + GdalReason();
        return false;
    }
    // The scan may read the whole mask, so it runs only on request. It comes before the early
    // return so that rasters kept as written are covered too.
    if (m_findEmpty && HoldsNoValue(source)) m_empty.push_back(entry.target);
    const bool asked = !m_format.empty() || !m_creationOptions.empty();
    if (!asked && IsTiled(source)) {
        GDALClose(source);
        return true;
    }
    GDALDriverH driver = GDALGetDriverByName(m_format.empty() ? "GTiff" : m_format.c_str());
    CPLStringList options;
    const bool geoTiff = m_format.empty() || EQUAL(m_format.c_str(), "GTiff");
    // Set ahead of the caller's options, so that a TILED given there replaces it.
    if (geoTiff) options.SetNameValue("TILED", "YES");
    for (const std::string& option : m_creationOptions) {
        const size_t equals = option.find('=');
        options.SetNameValue(option.substr(0, equals).c_str(), option.substr(equals + 1).c_str());
    }
    const fs::path encoded = fs::path(entry.folder) / "encoded";
    std::error_code ec;
    fs::create_directory(encoded, ec);
    if (ec) {
        GDALClose(source);
        *error = "cannot write '" + entry.target + "': " + ec.message();
        return false;
    }
    // Without this reset, the reason given for a failed copy could be a message left over from
    // reading the source.
    CPLErrorReset();
    SmallBlockCache smallCache(source, !asked);
    // An unknown format gives no driver and is reported below like a failed copy. The copy is not
    // strict, so a driver may adapt what its format cannot hold exactly.
    GDALDatasetH copy =
        driver ? GDALCreateCopy(driver, (encoded / name).c_str(), source, FALSE, options.List(), StopOnInterrupt, nullptr)
               : nullptr;
    bool written = copy != nullptr;
    std::string reason = written ? std::string() : GdalReason();
    if (copy) {
        // Cells still in the cache are written by the flush and the close, so a full disk may show
        // up only there. The error state is cleared before both and read after them.
        CPLErrorReset();
        GDALFlushCache(copy);
        GDALClose(copy);
        if (CPLGetLastErrorType() >= CE_Failure) {
            written = false;
            reason = GdalReason();
        }
    }
    // The source has to stay open until the copy is closed, and it is released on success and
    // failure alike.
    GDALClose(source);
    if (!written) {
        *error = "cannot write '" + entry.target + "': " + reason;
        return false;
    }
    // The value-attribute table beside the raster is no part of what GDAL copies.
    for (const char* suffix : {".vat.dbf", ".vat.cpg"}) {
        // A raster without such a table is normal and is skipped; a table that exists but cannot
        // be copied fails the output.
        const fs::path table(entry.staged + suffix);
        if (!fs::exists(table, ec)) continue;
        fs::copy_file(table, encoded / (name + suffix), fs::copy_options::overwrite_existing, ec);
        if (ec) {
            *error = "cannot write '" + entry.target + suffix + "': " + ec.message();
            return false;
        }
    }
    return true;
}

// Moves one output into place: the main file first, then its companions, and last the removal of
// old companions that this run did not write.
bool StagedOutputs::CommitOne(const Entry& entry, std::string* error) const {
    const fs::path target(entry.target);
    const fs::path folder = target.parent_path();
    const std::string name = target.filename().string();
    std::error_code ec;
    fs::path source(entry.folder);
    // When a re-encoded copy exists, only its folder is moved from; the first version stays behind
    // and goes with the staging folder.
    if (fs::is_directory(source / "encoded", ec)) source /= "encoded";
    if (!fs::exists(source / name, ec)) {
        *error = "the run wrote nothing for '" + entry.target + "'";
        return false;
    }
    // After an exchange the replaced file sits under the staged name; it goes with the
    // staging folder and is not a companion.
    bool exchanged = false;
    if (m_overwrite) {
        // Never a folder: one made there meanwhile would leave with the staging folder.
        const fs::file_status existing = fs::symlink_status(target, ec);
        // The link itself is examined, not what it points to, so a link at the target is replaced
        // and the file behind it is left alone. Where no exchange is possible, or nothing stands
        // there yet, a plain rename does the work.
        exchanged = fs::exists(existing) && !fs::is_directory(existing) && ExchangeExisting(source / name, target) == 0;
        if (!exchanged) fs::rename(source / name, target, ec);
        if (ec) {
            *error = "cannot replace '" + entry.target + "': " + ec.message();
            return false;
        }
    } else if (int failure = RenameNoReplace(source / name, target); failure != 0) {
        *error = failure == EEXIST ? "'" + entry.target + "' was made by someone else during this run; give --overwrite to replace it"
                                   : "cannot write '" + entry.target + "': " + std::strerror(failure);
        return false;
    }
    std::set<std::string> produced;
    for (const auto& file : fs::directory_iterator(source, ec)) {
        // Subfolders of the staging folder are not part of the output and are left for Discard.
        if (!file.is_regular_file(ec)) continue;
        const std::string companion = file.path().filename().string();
        // After an exchange this name holds the old file, and moving it would put it back over the
        // new one.
        if (exchanged && companion == name) continue;
        produced.insert(companion);
        fs::rename(file.path(), folder / companion, ec);
        if (ec) {
            *error = "cannot write '" + (folder / companion).string() + "': " + ec.message();
            return false;
        }
    }
    // An old "dem.tif.ovr" left beside a new "dem.tif" would be read as its overviews, though it
    // shows other cells. A companion that cannot be removed does not fail the commit.
    for (const fs::path& stale : Companions(target, entry.kind))
        if (!produced.count(stale.filename().string())) fs::remove(stale, ec);
    return true;
}

// Works in two stages. Names and encodings are settled for all outputs first, which is slow and
// may fail, while the targets are still untouched. The moves follow under the mutex. On false,
// *error says why, and the temporary folders remain for Discard.
bool StagedOutputs::Commit(std::string* error) {
    m_empty.clear();
    for (const Entry& entry : m_entries)
        if (!TakeWrittenName(entry, error)) return false;
    for (const Entry& entry : m_entries)
        if (entry.kind == OutputKind::Raster && !FinishRaster(entry, error)) return false;
    // Taken only after the slow work, so the watcher can still end the process during an encode.
    // From here on the watcher has to wait for the mutex before it removes folders, and a signal
    // after the check below cannot take files away between two moves.
    std::lock_guard<std::mutex> lock(StagingMutex());
    // Ctrl-C during the last closes (GDAL compresses as it flushes) still keeps the targets.
    if (InterruptRequested()) {
        *error = "interrupted";
        return false;
    }
    // A target another run made meanwhile stops the commit before any output moves.
    std::error_code ec;
    // The link itself is tested, so even one that leads nowhere counts as present. RenameNoReplace
    // repeats the test for a target that appears after this loop.
    for (const Entry& entry : m_entries)
        if (!m_overwrite && fs::exists(fs::symlink_status(entry.target, ec))) {
            *error = "'" + entry.target + "' was made by someone else during this run; give --overwrite to replace it";
            return false;
        }
    for (const Entry& entry : m_entries) {
        if (!CommitOne(entry, error)) return false;
    }
    m_made.clear();  // they hold the outputs now
    return true;
}

// Removes the temporary folders and forgets them; a second call finds empty lists and does
// nothing. Each folder leaves the shared set only after its removal, so the watcher still knows of
// it if the process is interrupted meanwhile. Errors are ignored, as nothing is left to undo.
void StagedOutputs::Discard() {
    for (const Entry& entry : m_entries) {
        std::error_code ec;
        fs::remove_all(entry.folder, ec);
        std::lock_guard<std::mutex> lock(StagingMutex());
        StagingFolders().erase(entry.folder);
    }
    m_entries.clear();
    for (const std::string& folder : m_scratch) {
        std::error_code ec;
        fs::remove_all(folder, ec);
        std::lock_guard<std::mutex> lock(StagingMutex());
        StagingFolders().erase(folder);
    }
    m_scratch.clear();
    // Comes after the staging and scratch folders are gone, since those may lie inside and would
    // keep these from being empty.
    for (const std::string& folder : m_made) {
        std::error_code ec;
        fs::remove(folder, ec);  // only an empty one
    }
    m_made.clear();
    if (!m_links.empty()) {
        std::error_code ec;
        // This deletes the links, not the inputs or staging folders they lead to.
        fs::remove_all(m_links, ec);
        std::lock_guard<std::mutex> lock(StagingMutex());
        StagingFolders().erase(m_links);
        m_links.clear();
    }
}

// For use just before _exit, which runs no destructors. Taking the mutex makes it wait until a
// commit that is already moving files has finished. The set is emptied, so a second signal that
// arrives during the cleanup finds nothing left to remove.
void RemoveStagedOutputsForExit() {
    std::lock_guard<std::mutex> lock(StagingMutex());
    for (const std::string& folder : StagingFolders()) {
        std::error_code ec;
        fs::remove_all(folder, ec);
    }
    StagingFolders().clear();
}

}  // namespace dalkhost::cli
