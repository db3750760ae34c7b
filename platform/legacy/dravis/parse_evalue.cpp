#include "platform/legacy/dravis/symtbl_slots.h"

#include <cctype>
#include <cstring>
#include <string>

extern "C" int32_t ParseEvalueExp(const char* expression, char* name, char* item) {
    if (!expression || !name || !item) return -1;
    std::string text = expression, field = "VALUE";
    // An item follows the last dot of the last path part, unless that part is a file
    // name with an extension the engine reads ("a.tif" names a file, "g.zone" an item).
    const size_t part = text.find_last_of("/\\");
    const size_t dot = text.rfind('.');
    if (dot != std::string::npos && (part == std::string::npos || dot > part) && dot + 1 < text.size()) {
        std::string tail = text.substr(dot + 1);
        for (char& c : tail) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (tail != "tif" && tail != "tiff" && tail != "img" && tail != "vrt") {
            field = text.substr(dot + 1);
            text.resize(dot);
        }
    }
    if (text.size() > 255 || field.size() > 255) return -1;
    std::memcpy(name, text.c_str(), text.size() + 1);
    std::memcpy(item, field.c_str(), field.size() + 1);
    return 1;
}
