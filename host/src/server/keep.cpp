// Keeps the server library non-empty while its sources grow.
