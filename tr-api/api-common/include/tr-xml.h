// Reading XML configuration files with pugixml.
#ifndef TR_XML_H
#define TR_XML_H

#include <pugixml.hpp>

#include <string>

namespace tr_xml {

// Loads `path` into `doc`. On failure `error` (when given) receives the path,
// pugixml's description and the offset of the error.
bool loadFile(pugi::xml_document& doc, const char* path, std::string* error);

// The first element named `name` below `node`, depth-first in document order;
// an empty node when there is none.
pugi::xml_node findFirstByName(const pugi::xml_node& node, const char* name);

// Reads attribute `name` as a hexadecimal number ("1F", "0x10", surrounding
// white space allowed). Returns false only when the attribute is missing;
// unparsable text leaves `value` 0 and sets `*bad`.
bool readHexAttr(const pugi::xml_node& node, const char* name, int& value, bool* bad);

// The node's first character data with surrounding white space removed.
std::string innerText(const pugi::xml_node& node);

} // namespace tr_xml

#endif // TR_XML_H
