// How deep TinyXML would nest elements while it parses a text, and how many attributes it would
// give one element, found without parsing it. TinyXML parses every nested element one call deeper
// (and its cost per element grows with the depth), so a deeply nested file would end the process
// on a stack overflow; it compares every new attribute with all earlier ones of its element, so an
// element with a hundred thousand attributes takes it half a minute. This walk, which follows
// TinyXML's own reading of the text but keeps only counts, lets the reader refuse such a text
// first.
#pragma once

#include <cstddef>

namespace fwloadsvc {

struct ElementMeasure {
    std::size_t depth = 0;       // the deepest element level; a root element is level 1
    std::size_t attributes = 0;  // the most attributes that one element keeps
};

// What TinyXML reaches when it parses the zero-terminated text with its default settings and the
// encoding left for it to detect, each count taken up to its limit + 1 at most: the walk stops as
// soon as either count passes its limit. The text must be followed by three more zero bytes, as
// TinyXML may step over its terminator by up to three bytes.
ElementMeasure MeasureElements(const char* text, std::size_t depthLimit, std::size_t attributeLimit);

}  // namespace fwloadsvc
