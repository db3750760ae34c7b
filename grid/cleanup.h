// What the grid object and the band delete once a statement is over: the temporary datasets
// the environment made for executed operands, the ones the object made itself (a converted
// mask), an aux companion, and at destruction what could not be deleted before and every
// temporary file the object recorded. Only what belongs to the object's own statements is
// deleted: an aux name or a stack member name never reaches a file outside the workspace.
#pragma once

#include "platform/host/dataset.h"
#include "platform/host/environment.h"
#include "platform/misc/operand_view.h"

#include <string>
#include <string_view>
#include <vector>

namespace dalk::analysis {

// Deletes a dataset and tells `environment`'s registry it is gone. False when the dataset
// refused (it is then kept for a later attempt).
bool DeleteTemporaryDataset(IDataset* dataset, IUnknown* environment);
// A stack member name that names a file in the stack's folder: no separator, no "..", no root.
bool IsPlainMemberName(std::wstring_view name);
// Deletes the ".aux" companion of each plain member in `folder` (the others are skipped);
// with `onlyExisting`, only files that exist are touched. The number of files removed.
size_t DeleteStackCompanions(const std::wstring& folder, const std::vector<std::wstring>& members, bool onlyExisting);
// An aux name "___" + path deletes that path, but only when it lies in `folder` and ends in
// ".aux", or is one of `recorded` (paths the object wrote itself). True when a file went.
bool DeleteAuxCompanion(const std::wstring& auxName, const std::wstring& folder, const std::vector<std::wstring>& recorded);
// Adds a dataset to the ones deleted at destruction, once.
void KeepForLater(std::vector<ComPtr<IDataset>>& pending, IDataset* dataset);
// Removes each file; failures are ignored.
void DeleteFiles(const std::vector<std::wstring>& paths);

// After every evaluation: the records of the statement are walked once and emptied.
template <class Owner>
void CleanTempOutputs(Owner& o) {
    ComPtr<IRasterDatasetRegistry> registry;
    if (o.m_environment) QueryTo(o.m_environment.Get(), &registry);
    for (const auto& entry : o.m_operands) {
        if (!entry) continue;
        // An operand statement not yet executed owns no output to clean.
        if (const OperandView view = OperandView::Of(entry.Get()); view && view.State() != operand::kStateExecuted)
            continue;
        ComPtr<IUnknown> made;
        ComPtr<IDataset> dataset;
        if (!registry || registry->GetTempDataset(entry.Get(), &made) != S_OK || !made ||
            FAILED(QueryTo(made.Get(), &dataset)))
            continue;
        if (!DeleteTemporaryDataset(dataset.Get(), o.m_environment.Get())) KeepForLater(o.m_pendingDeletion, dataset.Get());
    }
    o.m_operands.clear();
    for (const auto& dataset : o.m_ownTemporaries)
        if (!DeleteTemporaryDataset(dataset.Get(), o.m_environment.Get())) KeepForLater(o.m_pendingDeletion, dataset.Get());
    o.m_ownTemporaries.clear();
    if (!o.m_auxName.empty()) {
        std::wstring folder;
        if (SUCCEEDED(o.OutputFolder(folder))) DeleteAuxCompanion(o.m_auxName, folder, o.m_temporaryFiles);
        o.m_auxName.clear();
    }
}

// At destruction: the last cleanup, another attempt at what was refused, then the files.
template <class Owner>
void ReleaseTemporaries(Owner& o) {
    CleanTempOutputs(o);
    // The environment knows this object only by its identity: it must not outlive it so.
    if (ComPtr<IRasterDatasetRegistry> registry; o.m_environment && SUCCEEDED(QueryTo(o.m_environment.Get(), &registry)))
        registry->ForgetInput(o.GetControllingUnknown());
    for (const auto& dataset : o.m_pendingDeletion) DeleteTemporaryDataset(dataset.Get(), o.m_environment.Get());
    o.m_pendingDeletion.clear();
    DeleteFiles(o.m_temporaryFiles);
    o.m_temporaryFiles.clear();
}

}  // namespace dalk::analysis
