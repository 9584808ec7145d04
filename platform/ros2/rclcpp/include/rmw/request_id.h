// Identity of one service request: the client's GUID (rmw GID layout) and its sequence number.
#ifndef RMW__REQUEST_ID_H_
#define RMW__REQUEST_ID_H_

#include <stdint.h>

#define RMW_REQUEST_ID_GUID_SIZE 16

typedef struct rmw_request_id_s
{
  int8_t writer_guid[RMW_REQUEST_ID_GUID_SIZE];
  int64_t sequence_number;
} rmw_request_id_t;

#endif  // RMW__REQUEST_ID_H_
