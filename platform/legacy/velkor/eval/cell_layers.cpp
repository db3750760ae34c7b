/*
 * Opens a layer for direct cell reads, first replacing a symbol's name with the dataset its source
 * reports; other kinds of name are opened as parsed.
 */
#include "platform/legacy/velkor/eval/cell_layers.h"

#include "platform/legacy/velkor/eval/callback_layer.h"

namespace dalk::eval {

std::unique_ptr<dravis::DirectLayer> OpenCellLayer(const std::string& name, std::string& reason) {
    dravis::LayerName layer = dravis::ParseLayerName(name);
    if (layer.kind == dravis::LayerName::Kind::Symbol) {
        std::string dataset;
        try {
            if (!CallbackSymbolExists(name)) {
                reason = "no symbol " + name;
                return nullptr;
            }
            const auto source = CallbackSource::Open(name);
            // The native path wins over the dataset name. An EngineError thrown while asking
            // leaves the name empty, so it ends in the "names no dataset" reason below.
            dataset = !source->NativePath().empty() ? source->NativePath() : source->Dataset();
        } catch (const EngineError&) {
            dataset.clear();
        }
        if (dataset.empty()) {
            reason = "the symbol " + name + " names no dataset the engine reads";
            return nullptr;
        }
        layer = dravis::ParseLayerName(dataset);
        if (layer.kind == dravis::LayerName::Kind::Symbol) return nullptr;
    }
    return dravis::DirectLayer::Open(layer, false, reason);
}

}  // namespace dalk::eval
