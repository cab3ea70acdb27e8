/*
 * Checks a compiled binary XML document in full, then walks it as a stream of events. setTo runs
 * Check over the string pool and each node chunk; next then steps from node to node using the
 * stored sizes, without repeating those checks. The getters read the current node and depend on
 * event_ to know which layout it has. Names and text are indexes into the shared string pool,
 * resolved to UTF-8 copies on request. Callers load with setTo, then call next until END_DOCUMENT
 * or BAD_DOCUMENT.
 */
#include "korvanefw/xml.h"

#include <string.h>

#include <new>

#include "bounded.h"

namespace korvane {
namespace {

constexpr size_t kNodeHeader = sizeof(ResXMLTree_node);

// With a count of 5, indexes 0 to 4 pass; kNoXmlString passes only where the field may be absent.
bool ValidRef(uint32_t index, size_t count, bool optional) {
  return index < count || (optional && index == kNoXmlString);
}

}  // namespace

// Without a copy the tree points into the caller's buffer, which must then outlive it. Misaligned
// data is copied even when copyData is false, since nodes are read through struct pointers. The
// data must not lie in this tree's earlier copy, because uninit frees that first.
ResStatus ResXMLTree::setTo(const void* data, size_t size, bool copyData) {
  uninit();
  error_ = kResBadType;
  if (data == nullptr) return error_;
  if (copyData || reinterpret_cast<uintptr_t>(data) % 4 != 0) {
    // Whole words give the copy 4-byte alignment. Rounding up covers a tail: 10 bytes take 3
    // words, and size 0 still allocates one.
    owned_.reset(new (std::nothrow) uint32_t[size / 4 + 1]);
    if (!owned_) return error_ = kResNoMemory;
    memcpy(owned_.get(), data, size);
    data = owned_.get();
  }
  data_ = static_cast<const uint8_t*>(data);
  size_ = size;
  if ((error_ = Check()) != kResNoError) {
    uninit();
    // uninit leaves kResNoInit behind, so the real result has to be set again.
    error_ = kResBadType;
  }
  // Needed after Check, which sets nodes_begin_; the restart inside uninit left next_ null.
  restart();
  return error_;
}

// Expects an XML root whose first child is the string pool, followed only by start, end and text
// nodes. The pool comes first because every later reference is checked against its count.
ResStatus ResXMLTree::Check() {
  ResChunk_header root;
  if (!ReadChunkHeader(data_, size_, &root) || root.type != kChunkXml) return kResBadType;
  ChunkWalker walker(data_ + root.headerSize, data_ + root.size);
  const uint8_t* chunk;
  ResChunk_header ch;
  if (!walker.Next(&chunk, &ch) || ch.type != kChunkStringPool ||
      strings_.setTo(chunk, ch.size) != kResNoError) {
    return kResBadType;
  }
  const size_t count = strings_.size();
  nodes_begin_ = chunk + ch.size;
  nodes_end_ = data_ + root.size;
  // Counts open elements. An end node at depth 0 is rejected, and so is a document that finishes
  // with elements still open.
  size_t depth = 0;
  while (walker.Next(&chunk, &ch)) {
    if (ch.headerSize < kNodeHeader) return kResBadType;
    const uint8_t* body = chunk + ch.headerSize;
    const size_t body_size = ch.size - ch.headerSize;
    switch (ch.type) {
      case kChunkXmlStartElement: {
        if (body_size < sizeof(ResXMLTree_attrExt)) return kResBadType;
        ResXMLTree_attrExt ext;
        memcpy(&ext, body, sizeof(ext));
        // The attribute size must match the struct exactly because Attribute indexes the entries
        // as a plain array. The count is widened before multiplying, and the size test above keeps
        // the subtraction from wrapping.
        if (!ValidRef(ext.ns, count, true) || !ValidRef(ext.name, count, false) ||
            ext.attributeSize != sizeof(ResXMLTree_attribute) ||
            size_t{ext.attributeCount} * sizeof(ResXMLTree_attribute) >
                body_size - sizeof(ResXMLTree_attrExt)) {
          return kResBadType;
        }
        const auto* attrs =
            reinterpret_cast<const ResXMLTree_attribute*>(body + sizeof(ResXMLTree_attrExt));
        for (size_t i = 0; i < ext.attributeCount; ++i) {
          if (!ValidRef(attrs[i].ns, count, true) || !ValidRef(attrs[i].name, count, false) ||
              !ValidRef(attrs[i].rawValue, count, true)) {
            return kResBadType;
          }
        }
        ++depth;
        break;
      }
      case kChunkXmlEndElement: {
        ResXMLTree_endElementExt ext;
        if (body_size < sizeof(ext) || depth == 0) return kResBadType;
        memcpy(&ext, body, sizeof(ext));
        if (!ValidRef(ext.ns, count, true) || !ValidRef(ext.name, count, false)) {
          return kResBadType;
        }
        --depth;
        break;
      }
      case kChunkXmlText: {
        ResXMLTree_textExt ext;
        if (body_size < sizeof(ext)) return kResBadType;
        memcpy(&ext, body, sizeof(ext));
        if (!ValidRef(ext.data, count, true)) return kResBadType;
        break;
      }
      default:
        return kResBadType;
    }
  }
  // The loop also ends when the walker meets a malformed chunk, so reaching this point does not by
  // itself mean the nodes were read to the end.
  return walker.malformed() || depth != 0 ? kResBadType : kResNoError;
}

// restart comes last because it copies nodes_begin_ into next_; run earlier, it would keep a
// pointer into the released data.
void ResXMLTree::uninit() {
  strings_.uninit();
  owned_.reset();
  data_ = nodes_begin_ = nodes_end_ = nullptr;
  size_ = 0;
  error_ = kResNoInit;
  restart();
}

void ResXMLParser::restart() {
  event_ = START_DOCUMENT;
  node_ = nullptr;
  next_ = tree_.nodes_begin_;
}

// END_DOCUMENT and BAD_DOCUMENT are sticky: further calls repeat them until restart or a new
// setTo.
ResXMLParser::event_code_t ResXMLParser::next() {
  if (tree_.error_ != kResNoError) return event_ = BAD_DOCUMENT;
  if (event_ == END_DOCUMENT || event_ == BAD_DOCUMENT) return event_;
  if (next_ == tree_.nodes_end_) {
    node_ = nullptr;
    return event_ = END_DOCUMENT;
  }
  // Checked by setTo: a whole node of a known type lies here.
  ResChunk_header ch;
  memcpy(&ch, next_, sizeof(ch));
  node_ = next_;
  next_ += ch.size;
  switch (ch.type) {
    case kChunkXmlStartElement: return event_ = START_TAG;
    case kChunkXmlEndElement: return event_ = END_TAG;
    // Only text nodes get here, as Check rejects other chunk types. A new node type must be added
    // in both switches.
    default: return event_ = TEXT;
  }
}

const ResStringPool& ResXMLParser::getStrings() const { return tree_.strings_; }

// Gives 0 when there is no current node, which is before the first next and after the end.
uint32_t ResXMLParser::getLineNumber() const {
  return node_ ? reinterpret_cast<const ResXMLTree_node*>(node_)->lineNumber : 0;
}

std::optional<std::string> ResXMLParser::String(uint32_t index) const {
  if (index == kNoXmlString) return std::nullopt;
  return tree_.strings_.string8ObjectAt(index);
}

namespace {

// Uses the node's own header size, so headers longer than ResXMLTree_node still lead to the right
// body.
const uint8_t* Body(const uint8_t* node) {
  return node + reinterpret_cast<const ResChunk_header*>(node)->headerSize;
}

}  // namespace

std::optional<std::string> ResXMLParser::getElementName() const {
  if (event_ != START_TAG && event_ != END_TAG) return std::nullopt;
  // The element name sits at the same place in start and end nodes.
  return String(reinterpret_cast<const ResXMLTree_endElementExt*>(Body(node_))->name);
}

// An empty result can mean either an element without a namespace or a current event that is not a
// tag.
std::optional<std::string> ResXMLParser::getElementNamespace() const {
  if (event_ != START_TAG && event_ != END_TAG) return std::nullopt;
  return String(reinterpret_cast<const ResXMLTree_endElementExt*>(Body(node_))->ns);
}

size_t ResXMLParser::getAttributeCount() const {
  if (event_ != START_TAG) return 0;
  return reinterpret_cast<const ResXMLTree_attrExt*>(Body(node_))->attributeCount;
}

// The count is 0 outside START_TAG, so this test also keeps node_ from being read when it is null
// or another kind of node.
const ResXMLTree_attribute* ResXMLParser::Attribute(size_t index) const {
  if (index >= getAttributeCount()) return nullptr;
  return reinterpret_cast<const ResXMLTree_attribute*>(Body(node_) +
                                                       sizeof(ResXMLTree_attrExt)) +
         index;
}

std::optional<std::string> ResXMLParser::getAttributeName(size_t index) const {
  const ResXMLTree_attribute* attr = Attribute(index);
  return attr ? String(attr->name) : std::nullopt;
}

std::optional<std::string> ResXMLParser::getAttributeNamespace(size_t index) const {
  const ResXMLTree_attribute* attr = Attribute(index);
  return attr ? String(attr->ns) : std::nullopt;
}

// Writes to out only when the index is valid; on false the caller's value is left as it was.
bool ResXMLParser::getAttributeValue(size_t index, Res_value* out) const {
  const ResXMLTree_attribute* attr = Attribute(index);
  if (attr == nullptr) return false;
  *out = attr->typedValue;
  return true;
}

std::optional<std::string> ResXMLParser::getText() const {
  if (event_ != TEXT) return std::nullopt;
  return String(reinterpret_cast<const ResXMLTree_textExt*>(Body(node_))->data);
}

}  // namespace korvane
