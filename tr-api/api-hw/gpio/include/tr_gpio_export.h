/* Symbols libtr-gpio exports; everything else stays inside the library. */
#ifndef TR_GPIO_EXPORT_H
#define TR_GPIO_EXPORT_H

#define TR_GPIO_EXPORT __attribute__((visibility("default")))

#endif
