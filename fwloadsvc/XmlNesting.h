// How deep TinyXML would nest elements while it parses a text, found without parsing it. TinyXML
// parses every nested element one call deeper (and its cost per element grows with the depth), so
// a deeply nested file would end the process on a stack overflow; this walk, which follows
// TinyXML's own reading of the text but keeps only a count, lets the reader refuse such a text
// first.
#pragma once

#include <cstddef>

namespace fwloadsvc {

// The deepest element level (a root element is level 1) that TinyXML reaches when it parses the
// zero-terminated text with its default settings and the encoding left for it to detect, counted
// up to limit + 1 at most (the walk stops there). The text must be followed by three more zero
// bytes, as TinyXML may step over its terminator by up to three bytes.
std::size_t ElementNesting(const char* text, std::size_t limit);

}  // namespace fwloadsvc
