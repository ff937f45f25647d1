// The update run without a window: what it decides and in which order; the
// front end only shows the texts it is given.
#ifndef UPDATERUN_H
#define UPDATERUN_H
#endif
