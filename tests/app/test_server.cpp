// Tests against the TDS test server: see below.
