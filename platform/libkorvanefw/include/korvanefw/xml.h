// Compiled XML documents: a flat list of element and text nodes after a
// string pool.
//
//   kChunkXml {}
//     kChunkStringPool                   every name, namespace and raw text
//     kChunkXmlStartElement {u32 line}   u32 ns, u32 name, u16 attribute
//                                        count, u16 attribute size (20), then
//                                        ResXMLTree_attribute records
//     kChunkXmlEndElement {u32 line}     u32 ns, u32 name
//     kChunkXmlText {u32 line}           u32 text, Res_value
// String references are pool indices, 0xFFFFFFFF for none. setTo checks the
// whole document (sizes, indices, element nesting) before any event is
// handed out.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <optional>
#include <string>

#include "korvanefw/res_types.h"
#include "korvanefw/string_pool.h"

namespace korvane {

struct ResXMLTree_node {
  ResChunk_header header;  // headerSize 12
  uint32_t lineNumber;
};

struct ResXMLTree_attrExt {
  uint32_t ns;
  uint32_t name;
  uint16_t attributeCount;
  uint16_t attributeSize;  // 20
};

struct ResXMLTree_attribute {
  uint32_t ns;
  uint32_t name;
  uint32_t rawValue;
  Res_value typedValue;
};
static_assert(sizeof(ResXMLTree_attribute) == 20);

struct ResXMLTree_endElementExt {
  uint32_t ns;
  uint32_t name;
};

struct ResXMLTree_textExt {
  uint32_t data;
  Res_value typedData;
};

inline constexpr uint32_t kNoXmlString = 0xFFFFFFFFu;

class ResXMLTree;

// Steps through the nodes of a checked document.
class ResXMLParser {
 public:
  enum event_code_t {
    BAD_DOCUMENT = -1,
    START_DOCUMENT = 0,
    END_DOCUMENT = 1,
    START_TAG = 2,
    END_TAG = 3,
    TEXT = 4,
  };

  explicit ResXMLParser(const ResXMLTree& tree) : tree_(tree) {}
  ResXMLParser(const ResXMLParser&) = delete;
  ResXMLParser& operator=(const ResXMLParser&) = delete;

  void restart();
  event_code_t getEventType() const { return event_; }
  // Moves to the next node: START_TAG, END_TAG or TEXT, then END_DOCUMENT;
  // BAD_DOCUMENT for a tree that holds no checked document.
  event_code_t next();

  const ResStringPool& getStrings() const;
  uint32_t getLineNumber() const;

  // Of the current START_TAG or END_TAG.
  std::optional<std::string> getElementName() const;
  std::optional<std::string> getElementNamespace() const;

  // Of the current START_TAG.
  size_t getAttributeCount() const;
  std::optional<std::string> getAttributeName(size_t index) const;
  std::optional<std::string> getAttributeNamespace(size_t index) const;
  bool getAttributeValue(size_t index, Res_value* out) const;

  // Of the current TEXT.
  std::optional<std::string> getText() const;

 private:
  const ResXMLTree_attribute* Attribute(size_t index) const;
  std::optional<std::string> String(uint32_t index) const;

  const ResXMLTree& tree_;
  event_code_t event_ = START_DOCUMENT;
  const uint8_t* node_ = nullptr;  // current node chunk
  const uint8_t* next_ = nullptr;  // where the next node starts
};

class ResXMLTree : public ResXMLParser {
 public:
  ResXMLTree() : ResXMLParser(static_cast<const ResXMLTree&>(*this)) {}

  // Checks and takes a document. Without `copyData` the bytes must outlive
  // the tree (a misaligned buffer is copied anyway). kResBadType for a
  // malformed document, which leaves the tree empty.
  ResStatus setTo(const void* data, size_t size, bool copyData = false);
  ResStatus getError() const { return error_; }
  void uninit();

 private:
  friend class ResXMLParser;
  ResStatus Check();

  std::unique_ptr<uint32_t[]> owned_;
  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
  const uint8_t* nodes_begin_ = nullptr;
  const uint8_t* nodes_end_ = nullptr;
  ResStringPool strings_;
  ResStatus error_ = kResNoInit;
};

}  // namespace korvane
