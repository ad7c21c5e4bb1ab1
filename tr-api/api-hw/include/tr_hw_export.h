/* Export marker of libtr-hw: the library is built with hidden visibility, so
 * only what its public headers mark is part of its interface. */
#ifndef TR_HW_EXPORT_H
#define TR_HW_EXPORT_H

#if defined(__GNUC__)
#define TR_HW_API __attribute__((visibility("default")))
#else
#define TR_HW_API
#endif

#endif
