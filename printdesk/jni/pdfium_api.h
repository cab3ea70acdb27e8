// The part of PDFium's public C API that the bridge calls.
//
// PDFium ships no headers with the prebuilt library we link, so the calls,
// types and constants are declared here, as PDFium's public API defines
// them (fpdfview.h, fpdf_edit.h, fpdf_flatten.h, fpdf_ppo.h, fpdf_save.h,
// fpdf_transformpage.h). Keep each declaration byte-for-byte compatible with
// that API: the library is bound by symbol name only.
#pragma once

extern "C" {

// Opaque handles.
struct fpdf_document_t__;
struct fpdf_page_t__;
struct fpdf_pageobject_t__;
struct fpdf_bitmap_t__;
struct fpdf_xobject_t__;
typedef struct fpdf_document_t__* FPDF_DOCUMENT;
typedef struct fpdf_page_t__* FPDF_PAGE;
typedef struct fpdf_pageobject_t__* FPDF_PAGEOBJECT;
typedef struct fpdf_bitmap_t__* FPDF_BITMAP;
typedef struct fpdf_xobject_t__* FPDF_XOBJECT;

typedef int FPDF_BOOL;
typedef unsigned long FPDF_DWORD;
typedef const char* FPDF_BYTESTRING;

typedef struct _FS_SIZEF {
  float width;
  float height;
} FS_SIZEF;

typedef struct _FS_RECTF {
  float left;
  float top;
  float right;
  float bottom;
} FS_RECTF;

typedef struct _FS_MATRIX_ {
  float a;
  float b;
  float c;
  float d;
  float e;
  float f;
} FS_MATRIX;

// Custom reader: PDFium asks for `size` bytes at `position`; nonzero = ok.
typedef struct {
  unsigned long m_FileLen;
  int (*m_GetBlock)(void* param, unsigned long position, unsigned char* pBuf,
                    unsigned long size);
  void* m_Param;
} FPDF_FILEACCESS;

// Custom writer: PDFium hands over the bytes in order; nonzero = ok.
typedef struct FPDF_FILEWRITE_ {
  int version;
  int (*WriteBlock)(struct FPDF_FILEWRITE_* pThis, const void* pData,
                    unsigned long size);
} FPDF_FILEWRITE;

// Render flags.
#define FPDF_ANNOT 0x01
#define FPDF_GRAYSCALE 0x08
#define FPDF_REVERSE_BYTE_ORDER 0x10
#define FPDF_PRINTING 0x800

// Bitmap formats.
#define FPDFBitmap_BGRA 4

// Flattening.
#define FLAT_PRINT 1
#define FLATTEN_FAIL 0
#define FLATTEN_SUCCESS 1
#define FLATTEN_NOTHINGTODO 2

void FPDF_InitLibrary(void);
unsigned long FPDF_GetLastError(void);

FPDF_DOCUMENT FPDF_LoadCustomDocument(FPDF_FILEACCESS* pFileAccess,
                                      FPDF_BYTESTRING password);
FPDF_DOCUMENT FPDF_CreateNewDocument(void);
void FPDF_CloseDocument(FPDF_DOCUMENT document);
int FPDF_GetPageCount(FPDF_DOCUMENT document);
FPDF_BOOL FPDF_GetPageSizeByIndexF(FPDF_DOCUMENT document, int page_index,
                                   FS_SIZEF* size);
FPDF_BOOL FPDF_SaveAsCopy(FPDF_DOCUMENT document, FPDF_FILEWRITE* pFileWrite,
                          FPDF_DWORD flags);

FPDF_PAGE FPDF_LoadPage(FPDF_DOCUMENT document, int page_index);
void FPDF_ClosePage(FPDF_PAGE page);
FPDF_PAGE FPDFPage_New(FPDF_DOCUMENT document, int page_index, double width,
                       double height);
int FPDFPage_GetRotation(FPDF_PAGE page);
FPDF_BOOL FPDF_GetPageBoundingBox(FPDF_PAGE page, FS_RECTF* rect);
int FPDFPage_CountObjects(FPDF_PAGE page);
FPDF_PAGEOBJECT FPDFPage_GetObject(FPDF_PAGE page, int index);
void FPDFPage_InsertObject(FPDF_PAGE page, FPDF_PAGEOBJECT page_object);
FPDF_BOOL FPDFPage_GenerateContent(FPDF_PAGE page);
int FPDFPage_Flatten(FPDF_PAGE page, int nFlag);

FPDF_BOOL FPDFPageObj_GetBounds(FPDF_PAGEOBJECT page_object, float* left,
                                float* bottom, float* right, float* top);
FPDF_BOOL FPDFPageObj_TransformF(FPDF_PAGEOBJECT page_object,
                                 const FS_MATRIX* matrix);
void FPDFPageObj_Destroy(FPDF_PAGEOBJECT page_object);

FPDF_XOBJECT FPDF_NewXObjectFromPage(FPDF_DOCUMENT dest_doc,
                                     FPDF_DOCUMENT src_doc, int src_page_index);
void FPDF_CloseXObject(FPDF_XOBJECT xobject);
FPDF_PAGEOBJECT FPDF_NewFormObjectFromXObject(FPDF_XOBJECT xobject);

FPDF_BITMAP FPDFBitmap_CreateEx(int width, int height, int format,
                                void* first_scan, int stride);
FPDF_BOOL FPDFBitmap_FillRect(FPDF_BITMAP bitmap, int left, int top,
                              int width, int height, FPDF_DWORD color);
void FPDFBitmap_Destroy(FPDF_BITMAP bitmap);
void FPDF_RenderPageBitmap(FPDF_BITMAP bitmap, FPDF_PAGE page, int start_x,
                           int start_y, int size_x, int size_y, int rotate,
                           int flags);

}  // extern "C"
