// The cooler service: keeps the controller open and serves its state to
// browser front ends over WebSocket as PTCC_ parameters.
#ifndef COOLWATCH_SERVICE_H
#define COOLWATCH_SERVICE_H

#include <cstdint>

// Runs until ptcc_service_stop() or a PTCC_STOP from a front end. Expects the
// controller opened (or its opening failed: the service reconnects). Prints
// its start-up line with the period in force once that is settled, after the
// first publication. 0 when it ran, -1 when the server could not listen on
// the port.
int ptcc_service_run(uint16_t port, uint32_t period_ms, const char* device, uint32_t baud);

// Safe from a signal handler.
void ptcc_service_stop();

#endif
