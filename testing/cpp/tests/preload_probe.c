/* Preloaded into the environment test: found only when the preload worked. */
int tr_testing_preload_probe(void);

int tr_testing_preload_probe(void)
{
    return 1;
}
