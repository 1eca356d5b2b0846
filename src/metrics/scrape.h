// One scrape of /metrics: the method, the service's bus name, the shared collection, the writer.
#pragma once

// The whole life of one scrape; returns the process exit status (0 after an exposition).
int serve_scrape(void);
