"""What the tests share: the plain transcriptions of the generators and of their random source,
Hypothesis strategies, the Encoder's state bytes, and small helpers for calls, faults and
workers. Test modules import from here, never from each other or from conftest."""
