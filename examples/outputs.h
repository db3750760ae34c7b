// Staged outputs of the example host. Every output of a run is written into a staging
// folder of its own, made with mkdtemp beside the target (".NAME.XXXXXX"), so that a
// dataset of several files (a shapefile, a GeoTIFF and its .aux.xml, a CSV and its .csvt)
// is staged whole. Only after the run and every close succeeded are the files renamed over
// the targets (the main file first, refused if another run made it meanwhile unless
// --overwrite); stale companions of a replaced target are removed. Whatever was not
// committed is removed: when the StagedOutputs ends, or at an interrupt (interrupt.h).
// A statement of the engine names its output (and any input it could not carry) through a
// link in a private folder of the temporary directory: no blank, a short path (Link).
// The command layer (cli.h) owns one per run; subcommands reach it through Context.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace dalkhost::cli {

// Whether two paths name one file (the same inode, or the same path once made absolute).
bool SameFile(const std::filesystem::path& a, const std::filesystem::path& b);

enum class OutputKind {
    Raster,    // re-encoded at commit as -of/-co ask (default: a tiled GeoTIFF)
    Table,     // a dBASE or CSV table
    Features,  // a shapefile or another vector dataset
    File,      // any other file (a saved state)
};

class StagedOutputs {
public:
    StagedOutputs() = default;
    StagedOutputs(const StagedOutputs&) = delete;
    StagedOutputs& operator=(const StagedOutputs&) = delete;
    ~StagedOutputs();

    void SetOverwrite(bool overwrite) { m_overwrite = overwrite; }
    // The raster format (a GDAL short name; empty = GeoTIFF) and creation options NAME=VALUE.
    void SetRasterFormat(std::string format, std::vector<std::string> creationOptions);
    void AddInput(const std::string& path) { m_inputs.push_back(path); }

    // Checks `target` (not an input, not a dataset of another kind, replaced only with
    // --overwrite, its folder writable) and makes its staging folder. Answers the path the
    // run is to write, or empty with *exitCode (2: refused, 1: the folder cannot be written)
    // and *error set.
    std::string Stage(const std::string& target, OutputKind kind, int* exitCode, std::string* error);
    // A hidden working folder in `folder`, for a run whose library names its own outputs; it
    // goes with the staged outputs (at the end, or at an interrupt). Empty with *error set when
    // it cannot be made.
    std::string Scratch(const std::string& folder, std::string* error);
    // Makes `folder` and its missing parents; those it made go again, when empty, unless the
    // run commits. False with *error set when it cannot be made.
    bool MakeFolder(const std::string& folder, std::string* error);
    // A path for a statement of the engine that leads to `path`, an input: a link in a
    // private folder of the temporary directory, so it holds no blank and stays short
    // whatever the folder of `path`. `name` is the file name the link path ends in; the
    // dataset's companions are linked beside it. Empty with *error set when it cannot be made.
    std::string Link(const std::string& path, const std::string& name, std::string* error);
    // The same for the staged output `staged`: a link to its staging folder, and the output
    // written there as `name`, which Commit gives the target's name.
    std::string LinkOutput(const std::string& staged, const std::string& name, std::string* error);
    // Re-encodes raster outputs as asked and renames every staged output over its target.
    bool Commit(std::string* error);
    // Commit looks for raster outputs without a single value (a statement's output).
    void SetFindEmpty(bool find) { m_findEmpty = find; }
    // The targets of raster outputs the last Commit found to hold no value at all.
    const std::vector<std::string>& EmptyRasters() const { return m_empty; }
    // Removes what was staged and not committed.
    void Discard();

private:
    struct Entry {
        std::string target;   // absolute
        std::string folder;   // the staging folder
        std::string staged;   // folder/NAME
        OutputKind kind;
        std::string writtenAs = {};  // the name the run writes in the folder, when not NAME
    };
    std::string LinkFolder(std::string* error);
    bool TakeWrittenName(const Entry& entry, std::string* error) const;
    bool FinishRaster(const Entry& entry, std::string* error);
    bool CommitOne(const Entry& entry, std::string* error) const;

    bool m_overwrite = false;
    bool m_findEmpty = false;
    std::string m_format;
    std::vector<std::string> m_creationOptions;
    std::vector<std::string> m_inputs;
    std::vector<Entry> m_entries;
    std::vector<std::string> m_scratch;
    std::vector<std::string> m_made;  // deepest first
    std::string m_links;  // the private folder of Link, once made
    size_t m_linkCount = 0;
    std::vector<std::string> m_empty;
};

// Removes every staging folder of the process (the interrupt watcher, before it exits);
// waits for a commit under way to end.
void RemoveStagedOutputsForExit();

// "x.tif" -> ".tif" (lower case).
std::string LowerExtension(const std::string& path);

// The dataset a word of a statement reads, so that an output is never one of them: the file
// the word names, else for GRID.ITEM (a value-table item) the grid; empty for neither.
std::string DatasetOfWord(const std::string& word);

}  // namespace dalkhost::cli
