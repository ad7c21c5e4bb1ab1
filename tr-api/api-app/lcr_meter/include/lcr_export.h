/* What libtr-lcr exports: the library is built with hidden visibility. */
#ifndef LCR_EXPORT_H
#define LCR_EXPORT_H

#define LCR_EXPORT __attribute__((visibility("default")))

#endif
